// The Satellites tab's own texts in both languages, kept beside the tab.
import { i18n } from '../i18n';

const en = {
  search: 'Satellite or NORAD number',
  searchHint: 'Searches every group; Starlink is searched when its group is chosen',
  g_all: 'All', g_amateur: 'Amateur', g_stations: 'ISS & stations', g_weather: 'Weather', g_starlink: 'Starlink',
  starlinkHint: 'Starlink is a group of its own: thousands of satellites, left out of All',
  mapList: 'Map: the list', mapOnly: 'Chosen only',
  mapHint: 'What the map draws: every satellite of the list on the left (group and search applied) or only the chosen one',
  look: 'Map look', l_scheme: 'Scheme', l_satellite: 'Imagery', l_streets: 'Streets', l_night: 'Night Earth', l_topo: 'Relief',
  sound: 'Sound', soundHint: 'A chime when the chosen satellite rises and sets',
  tone: 'Tone', toneHint: 'A tone following the Doppler of the chosen satellite: higher while it approaches, lower as it recedes',
  noGrid: 'No locator set: open the settings', noGridHint: 'Set your locator in the settings to get passes, azimuth, elevation and Doppler',
  tleAge: 'orbits {{h}} h old', noData: 'No orbits yet: the first load needs the internet. Connect and press “Refresh orbits”',
  noStarlink: 'No Starlink orbits yet: the first load needs the internet. Connect and press “Refresh orbits”',
  refresh: 'Refresh orbits', loading: 'Loading…', loaded: 'Orbits loaded: {{n}}',
  live: 'Live', sim: 'Simulation', local: 'local', clockHint: 'The moment the picture is computed for',
  play: 'Run the clock forward at the chosen speed', speed: 'Simulation speed', dateHint: 'Jump to a date and time (local)',
  now: 'Now', nowHint: 'Back to the current time', reset: 'Reset the simulation',
  more500: 'first 500 shown, narrow the search', about: 'About this satellite', aboutTx: 'What this frequency is',
  overNow: 'over you now', nextPass: 'next pass', noPass: 'No pass over you in the next day',
  inH: 'in {{h}} h {{m}} min', inM: 'in {{m}} min',
  pick: 'Pick a satellite in the list', lat: 'Latitude', lon: 'Longitude', alt: 'Altitude', speedKms: 'Speed', footprint: 'footprint',
  az: 'Azimuth', el: 'Elevation', below: 'below the horizon', range: 'Range', doppler: 'Doppler',
  passes: 'Passes in the next 24 h', aos: 'AOS', max: 'Max', los: 'LOS', length: 'Length',
  today: 'today', tomorrow: 'tomorrow', yesterday: 'yesterday',
  bell: 'Remind me 10 minutes before the pass', skyNow: 'Sky: now', skyNext: 'Sky: next pass',
  passHint: 'Click a pass to move the simulation to its start; the bell sets a reminder 10 minutes before',
  reminderSet: '{{name}}: reminder 10 minutes before {{time}}',
  txs: 'Transmitters', noTx: 'No transmitters of this satellite in the database',
  what: 'What', down: 'Down, MHz', withDoppler: 'With Doppler', up: 'Up, MHz', mode: 'Mode',
  listen: 'Listen', listenHint: 'Open the nearest free receiver that has this frequency and start listening (Doppler-corrected while the satellite is over you)',
  listenNote: 'The Listen link appears only on frequencies that at least one receiver in the list can tune',
  rose: 'rose above the horizon', set: 'set below the horizon',
  whatIs: 'What it is', whenHeard: 'When it can be heard', howListen: 'How to listen', close: 'Close',
  u_km: 'km', u_kms: 'km/s', u_d: 'd', u_h: 'h', u_min: 'min',
};

type Key = keyof typeof en;

const ru: Record<Key, string> = {
  search: 'Спутник или номер NORAD',
  searchHint: 'Ищет по всем группам; Starlink ищется, когда выбрана его группа',
  g_all: 'Все', g_amateur: 'Любительские', g_stations: 'МКС и станции', g_weather: 'Погода', g_starlink: 'Starlink',
  starlinkHint: 'Starlink — отдельная группа: тысячи спутников, в «Все» не входят',
  mapList: 'Карта: список', mapOnly: 'Только выбранный',
  mapHint: 'Что рисует карта: все спутники списка слева (с учётом группы и поиска) или только выбранный',
  look: 'Вид карты', l_scheme: 'Схема', l_satellite: 'Снимки', l_streets: 'Улицы', l_night: 'Ночная Земля', l_topo: 'Рельеф',
  sound: 'Звук', soundHint: 'Сигнал, когда выбранный спутник восходит и заходит',
  tone: 'Тон', toneHint: 'Тон, следующий за доплером выбранного спутника: выше при приближении, ниже при удалении',
  noGrid: 'Локатор не задан: откройте настройки', noGridHint: 'Задайте локатор в настройках, чтобы видеть пролёты, азимут, угол места и доплер',
  tleAge: 'орбитам {{h}} ч', noData: 'Орбит ещё нет: первая загрузка идёт из интернета. Подключитесь и нажмите «Обновить орбиты»',
  noStarlink: 'Орбит Starlink ещё нет: первая загрузка идёт из интернета. Подключитесь и нажмите «Обновить орбиты»',
  refresh: 'Обновить орбиты', loading: 'Загрузка…', loaded: 'Загружено орбит: {{n}}',
  live: 'Сейчас', sim: 'Симуляция', local: 'местное', clockHint: 'Момент, на который рассчитана картина',
  play: 'Пустить часы вперёд с выбранной скоростью', speed: 'Скорость симуляции', dateHint: 'Перейти к дате и времени (местному)',
  now: 'Сейчас', nowHint: 'Вернуться к текущему времени', reset: 'Сбросить симуляцию',
  more500: 'показаны первые 500, уточните поиск', about: 'Об этом спутнике', aboutTx: 'Что это за частота',
  overNow: 'сейчас над вами', nextPass: 'следующий пролёт', noPass: 'Пролётов над вами в ближайшие сутки нет',
  inH: 'через {{h}} ч {{m}} мин', inM: 'через {{m}} мин',
  pick: 'Выберите спутник в списке', lat: 'Широта', lon: 'Долгота', alt: 'Высота', speedKms: 'Скорость', footprint: 'зона видимости',
  az: 'Азимут', el: 'Угол места', below: 'под горизонтом', range: 'Дальность', doppler: 'Доплер',
  passes: 'Пролёты в ближайшие 24 ч', aos: 'Восход', max: 'Макс.', los: 'Заход', length: 'Длина',
  today: 'сегодня', tomorrow: 'завтра', yesterday: 'вчера',
  bell: 'Напомнить за 10 минут до пролёта', skyNow: 'Небо: сейчас', skyNext: 'Небо: следующий пролёт',
  passHint: 'Щелчок по пролёту переносит симуляцию к его началу; колокольчик ставит напоминание за 10 минут',
  reminderSet: '{{name}}: напоминание за 10 минут до {{time}}',
  txs: 'Передатчики', noTx: 'Передатчиков этого спутника в базе нет',
  what: 'Что', down: 'Вниз, МГц', withDoppler: 'С доплером', up: 'Вверх, МГц', mode: 'Режим',
  listen: 'Слушать', listenHint: 'Открыть ближайший свободный приёмник с этой частотой и начать приём (с поправкой на доплер, пока спутник над вами)',
  listenNote: 'Ссылка «Слушать» есть только у частот, которые может принять хотя бы один приёмник списка',
  rose: 'взошёл над горизонтом', set: 'зашёл за горизонт',
  whatIs: 'Что это', whenHeard: 'Когда слышно', howListen: 'Как слушать', close: 'Закрыть',
  u_km: 'км', u_kms: 'км/с', u_d: 'сут', u_h: 'ч', u_min: 'мин',
};

export const sat_texts = { en, ru };

export function st(key: Key, vars: Record<string, string | number> = {}): string {
  const table = String(i18n.language).startsWith('ru') ? ru : en;
  return table[key].replace(/\{\{(\w+)\}\}/g, (_, k) => String(vars[k] ?? ''));
}

export const sat_lang = (): 'ru' | 'en' => (String(i18n.language).startsWith('ru') ? 'ru' : 'en');
