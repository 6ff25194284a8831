// Where inside a country a call sign points: by its digit and suffix, for the
// countries whose numbering follows their regions.

export interface Region {
  en: string;
  ru: string;
  lat: number;
  lon: number;
}

type Row = [string, string, number, number];
const r = ([en, ru, lat, lon]: Row): Region => ({ en, ru, lat, lon });
const table = (rows: Record<string, Row>): Record<string, Region> =>
  Object.fromEntries(Object.entries(rows).map(([k, v]) => [k, r(v)]));

const UKRAINE = table({
  A: ['Sumy oblast', 'Сумская область', 50.91, 34.8],
  B: ['Ternopil oblast', 'Тернопольская область', 49.55, 25.6],
  C: ['Cherkasy oblast', 'Черкасская область', 49.44, 32.06],
  D: ['Zakarpattia oblast', 'Закарпатская область', 48.62, 22.3],
  E: ['Dnipropetrovsk oblast', 'Днепропетровская область', 48.46, 35.05],
  F: ['Odesa oblast', 'Одесская область', 46.48, 30.73],
  G: ['Kherson oblast', 'Херсонская область', 46.64, 32.62],
  H: ['Poltava oblast', 'Полтавская область', 49.59, 34.55],
  I: ['Donetsk oblast', 'Донецкая область', 48, 37.8],
  J: ['Crimea / Sevastopol', 'Крым / Севастополь', 44.95, 34.1],
  K: ['Rivne oblast', 'Ровенская область', 50.62, 26.25],
  L: ['Kharkiv oblast', 'Харьковская область', 49.99, 36.23],
  M: ['Luhansk oblast', 'Луганская область', 48.57, 39.3],
  N: ['Vinnytsia oblast', 'Винницкая область', 49.23, 28.47],
  P: ['Volyn oblast', 'Волынская область', 50.75, 25.33],
  Q: ['Zaporizhzhia oblast', 'Запорожская область', 47.84, 35.14],
  R: ['Chernihiv oblast', 'Черниговская область', 51.5, 31.29],
  S: ['Ivano-Frankivsk oblast', 'Ивано-Франковская область', 48.92, 24.71],
  T: ['Khmelnytskyi oblast', 'Хмельницкая область', 49.42, 27],
  U: ['Kyiv oblast', 'Киевская область', 50.45, 30.52],
  V: ['Kirovohrad oblast', 'Кировоградская область', 48.51, 32.26],
  W: ['Lviv oblast', 'Львовская область', 49.84, 24.03],
  X: ['Zhytomyr oblast', 'Житомирская область', 50.25, 28.66],
  Y: ['Chernivtsi oblast', 'Черновицкая область', 48.29, 25.94],
  Z: ['Mykolaiv oblast', 'Николаевская область', 46.97, 32],
});
const KYIV_CITY = r(['Kyiv city', 'Киев', 50.45, 30.52]);

const USA = table({
  1: ['New England (CT MA ME NH RI VT)', 'Новая Англия (CT MA ME NH RI VT)', 42.8, -72],
  2: ['NY, NJ', 'Нью-Йорк, Нью-Джерси', 42, -75],
  3: ['PA, DE, MD, DC', 'Пенсильвания, Делавэр, Мэриленд, DC', 40.3, -77],
  4: ['Southeast (AL FL GA KY NC SC TN VA)', 'Юго-восток (AL FL GA KY NC SC TN VA)', 34, -83],
  5: ['South central (AR LA MS NM OK TX)', 'Юг (AR LA MS NM OK TX)', 32.5, -96],
  6: ['California', 'Калифорния', 37, -120],
  7: ['Northwest (AZ ID MT NV OR UT WA WY)', 'Северо-запад (AZ ID MT NV OR UT WA WY)', 44, -115],
  8: ['MI, OH, WV', 'Мичиган, Огайо, Зап. Виргиния', 41, -83],
  9: ['IL, IN, WI', 'Иллинойс, Индиана, Висконсин', 41.5, -89],
  0: ['Midwest (CO IA KS MN MO NE ND SD)', 'Средний запад (CO IA KS MN MO NE ND SD)', 42, -96],
});

const JAPAN = table({
  1: ['Kanto (Tokyo)', 'Канто (Токио)', 35.7, 139.7],
  2: ['Tokai (Nagoya)', 'Токай (Нагоя)', 35.1, 137],
  3: ['Kansai (Osaka)', 'Кансай (Осака)', 34.7, 135.5],
  4: ['Chugoku', 'Тюгоку', 34.5, 133],
  5: ['Shikoku', 'Сикоку', 33.8, 133.5],
  6: ['Kyushu, Okinawa', 'Кюсю, Окинава', 32.8, 130.7],
  7: ['Tohoku', 'Тохоку', 38.5, 140.5],
  8: ['Hokkaido', 'Хоккайдо', 43, 142],
  9: ['Hokuriku', 'Хокурику', 36.6, 137],
  0: ["Shin'etsu", 'Синъэцу', 36.8, 138.5],
});

const ITALY = table({
  0: ['Lazio, Umbria', 'Лацио, Умбрия', 42.2, 12.5],
  1: ['Piemonte, Liguria', 'Пьемонт, Лигурия', 44.7, 8],
  2: ['Lombardia', 'Ломбардия', 45.6, 9.7],
  3: ['Veneto', 'Венето', 45.6, 11.9],
  4: ['Emilia-Romagna', 'Эмилия-Романья', 44.5, 11],
  5: ['Toscana', 'Тоскана', 43.5, 11],
  6: ['Marche, Abruzzo', 'Марке, Абруццо', 43, 13.5],
  7: ['Puglia, Basilicata', 'Апулия, Базиликата', 41, 16.5],
  8: ['Campania, Calabria, Molise', 'Кампания, Калабрия, Молизе', 40.5, 15.3],
  9: ['Sicilia', 'Сицилия', 37.6, 14],
});
const ITALY_SPECIAL: Record<string, Region> = {
  IS0: r(['Sardegna', 'Сардиния', 40.1, 9]),
  IT9: ITALY[9],
  IV3: r(['Friuli-Venezia Giulia', 'Фриули-Венеция-Джулия', 46.1, 13.1]),
  IN3: r(['Trentino-Alto Adige', 'Трентино-Альто-Адидже', 46.3, 11.3]),
  IX1: r(["Valle d'Aosta", 'Валле-д’Аоста', 45.7, 7.3]),
};

const SPAIN = table({
  1: ['Galicia, Asturias, Cantabria, Castilla y León', 'Галисия, Астурия, Кантабрия, Кастилия-Леон', 42.5, -5.5],
  2: ['País Vasco, Navarra, Aragón, La Rioja', 'Страна Басков, Наварра, Арагон, Риоха', 42.3, -1.5],
  3: ['Cataluña', 'Каталония', 41.8, 1.6],
  4: ['Madrid, Castilla-La Mancha, Extremadura', 'Мадрид, Кастилия-Ла-Манча, Эстремадура', 39.8, -4],
  5: ['Valencia, Murcia', 'Валенсия, Мурсия', 39, -0.8],
  6: ['Islas Baleares', 'Балеарские острова', 39.6, 2.9],
  7: ['Andalucía', 'Андалусия', 37.4, -4.8],
  8: ['Islas Canarias', 'Канарские острова', 28.3, -16],
  9: ['Ceuta, Melilla', 'Сеута, Мелилья', 35.8, -5.3],
});

const CANADA = table({
  1: ['Nova Scotia', 'Новая Шотландия', 45, -63],
  2: ['Quebec', 'Квебек', 47, -72],
  3: ['Ontario', 'Онтарио', 45.5, -79],
  4: ['Manitoba', 'Манитоба', 50.5, -97.5],
  5: ['Saskatchewan', 'Саскачеван', 51.5, -105.5],
  6: ['Alberta', 'Альберта', 52.5, -114],
  7: ['British Columbia', 'Британская Колумбия', 50.5, -122],
  8: ['Northwest Territories', 'Северо-Западные территории', 63, -117],
  9: ['New Brunswick', 'Нью-Брансуик', 46.5, -66],
});
const CANADA_SPECIAL = table({
  VO1: ['Newfoundland', 'Ньюфаундленд', 48.5, -56],
  VO2: ['Labrador', 'Лабрадор', 53.5, -61],
  VY1: ['Yukon', 'Юкон', 62.5, -135],
  VY2: ['Prince Edward Island', 'Остров Принца Эдуарда', 46.3, -63.2],
  VY0: ['Nunavut', 'Нунавут', 65, -90],
});

const AUSTRALIA = table({
  1: ['Australian Capital Territory', 'Столичная территория', -35.28, 149.13],
  2: ['New South Wales', 'Новый Южный Уэльс', -33, 147],
  3: ['Victoria', 'Виктория', -37, 144.5],
  4: ['Queensland', 'Квинсленд', -23, 145],
  5: ['South Australia', 'Южная Австралия', -32, 136],
  6: ['Western Australia', 'Западная Австралия', -27, 121],
  7: ['Tasmania', 'Тасмания', -42, 146.5],
  8: ['Northern Territory', 'Северная территория', -19.5, 133.5],
});

const POLAND = table({
  1: ['Zachodniopomorskie', 'Западно-Поморское', 53.43, 14.55],
  2: ['Pomorskie, Kujawsko-Pomorskie', 'Поморское, Куявско-Поморское', 53.8, 18.3],
  3: ['Wielkopolskie, Lubuskie', 'Великопольское, Любушское', 52.4, 16.9],
  4: ['Podlaskie, Warmińsko-Mazurskie', 'Подляское, Варминьско-Мазурское', 53.6, 22],
  5: ['Mazowieckie', 'Мазовецкое', 52.23, 21.01],
  6: ['Dolnośląskie, Opolskie', 'Нижнесилезское, Опольское', 51, 17],
  7: ['Łódzkie, Świętokrzyskie', 'Лодзинское, Свентокшиское', 51.3, 19.9],
  8: ['Lubelskie, Podkarpackie', 'Люблинское, Подкарпатское', 50.6, 22.4],
  9: ['Małopolskie, Śląskie', 'Малопольское, Силезское', 50.1, 19.5],
});

const BRAZIL = table({
  1: ['Rio de Janeiro, Espírito Santo', 'Рио-де-Жанейро, Эспириту-Санту', -22, -42],
  2: ['São Paulo', 'Сан-Паулу', -22.5, -48.5],
  3: ['Rio Grande do Sul', 'Риу-Гранди-ду-Сул', -30, -53],
  4: ['Minas Gerais', 'Минас-Жерайс', -18.5, -44.5],
  5: ['Paraná, Santa Catarina', 'Парана, Санта-Катарина', -26, -51],
  6: ['Bahia, Sergipe', 'Баия, Сержипи', -12.5, -41.5],
  7: ['Pernambuco, Paraíba, Alagoas, RN', 'Пернамбуку, Параиба, Алагоас, РН', -8, -37],
});

const ST_PETERSBURG: Row = ['St. Petersburg', 'Санкт-Петербург', 59.94, 30.32];
const MOSCOW_OBLAST: Row = ['Moscow oblast', 'Московская область', 55.9, 37.9];

// Rows in letter order; a row covers its letter up to the next row's.
const RUSSIA: Record<string, [string, Region][]> = Object.fromEntries(
  Object.entries({
    1: { A: ST_PETERSBURG, C: ['Leningrad oblast', 'Ленинградская область', 59.9, 32], D: ST_PETERSBURG,
      N: ['Karelia', 'Карелия', 61.79, 34.36], O: ['Arkhangelsk oblast', 'Архангельская область', 64.54, 40.54],
      P: ['Nenets AO', 'Ненецкий АО', 67.64, 53], Q: ['Vologda oblast', 'Вологодская область', 59.22, 39.89],
      T: ['Novgorod oblast', 'Новгородская область', 58.52, 31.27], W: ['Pskov oblast', 'Псковская область', 57.82, 28.33],
      Y: ['Murmansk oblast', 'Мурманская область', 68.97, 33.08] },
    2: { F: ['Kaliningrad oblast', 'Калининградская область', 54.71, 20.51] },
    3: { A: ['Moscow', 'Москва', 55.75, 37.62], D: MOSCOW_OBLAST, E: ['Oryol oblast', 'Орловская область', 52.97, 36.07],
      F: MOSCOW_OBLAST, G: ['Lipetsk oblast', 'Липецкая область', 52.61, 39.6], H: MOSCOW_OBLAST,
      I: ['Tver oblast', 'Тверская область', 56.86, 35.9], L: ['Smolensk oblast', 'Смоленская область', 54.78, 32.05],
      M: ['Yaroslavl oblast', 'Ярославская область', 57.63, 39.87], N: ['Kostroma oblast', 'Костромская область', 57.77, 40.93],
      P: ['Tula oblast', 'Тульская область', 54.2, 37.62], Q: ['Voronezh oblast', 'Воронежская область', 51.66, 39.2],
      R: ['Tambov oblast', 'Тамбовская область', 52.72, 41.45], S: ['Ryazan oblast', 'Рязанская область', 54.63, 39.74],
      T: ['Nizhny Novgorod oblast', 'Нижегородская область', 56.33, 44], U: ['Ivanovo oblast', 'Ивановская область', 57, 40.97],
      V: ['Vladimir oblast', 'Владимирская область', 56.13, 40.41], W: ['Kursk oblast', 'Курская область', 51.73, 36.19],
      X: ['Kaluga oblast', 'Калужская область', 54.51, 36.26], Y: ['Bryansk oblast', 'Брянская область', 53.24, 34.36],
      Z: ['Belgorod oblast', 'Белгородская область', 50.6, 36.59] },
    4: { A: ['Volgograd oblast', 'Волгоградская область', 48.71, 44.51], C: ['Saratov oblast', 'Саратовская область', 51.53, 46.03],
      F: ['Penza oblast', 'Пензенская область', 53.2, 45], H: ['Samara oblast', 'Самарская область', 53.2, 50.15],
      L: ['Ulyanovsk oblast', 'Ульяновская область', 54.32, 48.4], N: ['Kirov oblast', 'Кировская область', 58.6, 49.66],
      P: ['Tatarstan', 'Татарстан', 55.79, 49.12], S: ['Mari El', 'Марий Эл', 56.63, 47.89],
      U: ['Mordovia', 'Мордовия', 54.19, 45.18], W: ['Udmurtia', 'Удмуртия', 56.85, 53.2],
      Y: ['Chuvashia', 'Чувашия', 56.13, 47.25] },
    6: { A: ['Krasnodar krai', 'Краснодарский край', 45.04, 38.98], E: ['Karachay-Cherkessia', 'Карачаево-Черкесия', 44.22, 42.05],
      F: ['Stavropol krai', 'Ставропольский край', 45.04, 41.97], I: ['Kalmykia', 'Калмыкия', 46.31, 44.27],
      J: ['North Ossetia', 'Северная Осетия', 43.02, 44.68], K: ['Crimea', 'Крым', 44.95, 34.1],
      L: ['Rostov oblast', 'Ростовская область', 47.23, 39.72], P: ['Chechnya', 'Чечня', 43.32, 45.69],
      Q: ['Ingushetia', 'Ингушетия', 43.17, 44.81], U: ['Astrakhan oblast', 'Астраханская область', 46.35, 48.04],
      W: ['Dagestan', 'Дагестан', 42.98, 47.5], X: ['Kabardino-Balkaria', 'Кабардино-Балкария', 43.49, 43.62],
      Y: ['Adygea', 'Адыгея', 44.61, 40.1] },
    7: { R: ['Sevastopol', 'Севастополь', 44.6, 33.52] },
    9: { A: ['Chelyabinsk oblast', 'Челябинская область', 55.16, 61.4], C: ['Sverdlovsk oblast', 'Свердловская область', 56.84, 60.6],
      F: ['Perm krai', 'Пермский край', 58.01, 56.23], H: ['Tomsk oblast', 'Томская область', 56.49, 84.95],
      J: ['Khanty-Mansi AO', 'Ханты-Мансийский АО', 61, 69], K: ['Yamalo-Nenets AO', 'Ямало-Ненецкий АО', 66.53, 66.6],
      L: ['Tyumen oblast', 'Тюменская область', 57.15, 65.53], M: ['Omsk oblast', 'Омская область', 54.99, 73.37],
      O: ['Novosibirsk oblast', 'Новосибирская область', 55.03, 82.92], Q: ['Kurgan oblast', 'Курганская область', 55.45, 65.33],
      S: ['Orenburg oblast', 'Оренбургская область', 51.77, 55.1], U: ['Kemerovo oblast', 'Кемеровская область', 55.35, 86.09],
      W: ['Bashkortostan', 'Башкортостан', 54.73, 55.95], X: ['Komi', 'Коми', 61.67, 50.81],
      Y: ['Altai krai', 'Алтайский край', 53.35, 83.77], Z: ['Altai Republic', 'Республика Алтай', 51.96, 85.96] },
    0: { A: ['Krasnoyarsk krai', 'Красноярский край', 56.01, 92.87], C: ['Khabarovsk krai', 'Хабаровский край', 48.48, 135.07],
      D: ['Jewish AO', 'Еврейская АО', 48.79, 132.92], E: ['Sakhalin oblast', 'Сахалинская область', 46.96, 142.74],
      I: ['Magadan oblast', 'Магаданская область', 59.56, 150.8], J: ['Amur oblast', 'Амурская область', 50.27, 127.53],
      K: ['Chukotka', 'Чукотка', 64.73, 177.5], L: ['Primorsky krai', 'Приморский край', 43.12, 131.89],
      O: ['Buryatia', 'Бурятия', 51.83, 107.6], Q: ['Sakha (Yakutia)', 'Якутия', 62.03, 129.73],
      S: ['Irkutsk oblast', 'Иркутская область', 52.29, 104.3], U: ['Zabaykalsky krai', 'Забайкальский край', 52.03, 113.5],
      W: ['Khakassia', 'Хакасия', 53.72, 91.44], Y: ['Tuva', 'Тыва', 51.72, 94.45],
      Z: ['Kamchatka krai', 'Камчатский край', 53.02, 158.65] },
  } as Record<string, Record<string, Row>>).map(([g, rows]) => [
    g,
    Object.entries(rows)
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([letter, row]) => [letter, r(row)] as [string, Region]),
  ]),
);

const RUSSIA_GROUP: Record<string, string> = { 1: '1', 2: '3', 3: '3', 4: '4', 5: '3', 6: '6', 7: '6', 8: '9', 9: '9', 0: '0' };

export interface CallParts {
  prefix: string;
  digit: string;
  suffix: string;
}

const PART_RE = /^([A-Z0-9]*?[A-Z])([0-9])([A-Z0-9]*[A-Z])$/;

export function split_call(call: string): CallParts | null {
  const parts = String(call ?? '').split('/');
  let longest = '';
  for (const p of parts) if (p.length > longest.length) longest = p;
  const m = PART_RE.exec(longest);
  return m ? { prefix: m[1], digit: m[2], suffix: m[3] } : null;
}

export function russian_region(digit: string, letter: string): Region | null {
  if (digit === '2' && (letter === 'F' || letter === 'K')) return RUSSIA[2][0][1];
  if (digit === '7' && letter === 'R') return RUSSIA[7][0][1];
  const group = RUSSIA_GROUP[digit];
  if (!group || !letter) return null;
  let found: Region | null = null;
  for (const [l, region] of RUSSIA[group]) {
    if (l > letter) break;
    found = region;
  }
  return found;
}

const BY_DIGIT: Record<string, Record<string, Region>> = {
  K: USA, JA: JAPAN, EA: SPAIN, VK: AUSTRALIA, SP: POLAND, PY: BRAZIL,
};

export function region_of_call(call: string, key: string): Region | null {
  const p = split_call(call);
  if (!p) return null;
  const L = p.suffix[0];
  switch (key) {
    case 'UR':
      if (L === 'U' && p.prefix !== 'UR' && p.prefix !== 'US') return KYIV_CITY;
      if (p.prefix === 'UU') return UKRAINE.J;
      return UKRAINE[L] ?? null;
    case 'I':
      return ITALY_SPECIAL[p.prefix + p.digit] ?? ITALY[p.digit] ?? null;
    case 'VE':
      return CANADA_SPECIAL[p.prefix + p.digit] ?? CANADA[p.digit] ?? null;
    case 'UA': case 'UA9': case 'UA2':
      return russian_region(p.digit, L);
    default:
      return BY_DIGIT[key]?.[p.digit] ?? null;
  }
}

const ENTITY_KEYS: Record<string, string> = {
  Ukraine: 'UR', 'United States': 'K', 'United States of America': 'K', Japan: 'JA', Italy: 'I', Spain: 'EA', Canada: 'VE',
  'European Russia': 'UA', 'Asiatic Russia': 'UA9', Kaliningrad: 'UA2', Australia: 'VK', Poland: 'SP', Brazil: 'PY',
};

export function region_key_for_entity(entity: string | null | undefined): string {
  return ENTITY_KEYS[String(entity ?? '')] ?? '';
}

export function region_name(region: Region, lang: string): string {
  return lang.toLowerCase().startsWith('ru') ? region.ru : region.en;
}
