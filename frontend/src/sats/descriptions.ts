// What the info cards say about a satellite and a transmitter, in Russian and
// English: hand-written notes by NORAD number, notes by name and by group, a
// facts line from the catalogue, and a rule-based explanation of a signal.
import type { Transmitter } from './logic';

export type Lang = 'ru' | 'en';
type Bi = { ru: string; en: string };
type Rec = Record<string, any>;

const ISS_EN = [
  'The International Space Station: the largest structure ever built in orbit, about 109 m across, permanently crewed since November 2000. It flies at about 420 km, inclined 51.6°, once every 93 minutes.',
  'Where to hear live people: the Russian segment talks to mission control on 143.625 MHz FM (sessions over Russia and eastern Europe during the crew’s Moscow working hours, 5–10 minutes per pass; backup 130.167 MHz; the American segment’s links cannot be received). Spacesuit radios are on 121.1–121.75 MHz during spacewalks.',
  'The ARISS amateur station: APRS digipeater on 145.825 MHz, cross-band repeater 437.800 MHz down / 145.990 MHz up with a 67 Hz tone, SSTV picture events and school contacts on 145.800 MHz.',
].join('\n\n');
const ISS_RU = [
  'Международная космическая станция: самое большое сооружение на орбите, около 109 м в размахе, с экипажем постоянно с ноября 2000 года. Высота около 420 км, наклонение 51,6°, виток за 93 минуты.',
  'Где услышать живых людей: российский сегмент говорит с ЦУПом на 143,625 МГц FM (сеансы над Россией и восточной Европой в рабочие часы экипажа по московскому времени, 5–10 минут за пролёт; запасная 130,167 МГц; связь американского сегмента не принять). Радио скафандров звучит на 121,1–121,75 МГц во время выходов в открытый космос.',
  'Любительская станция ARISS: APRS-дигипитер на 145,825 МГц, кросс-бэнд ретранслятор 437,800 МГц вниз / 145,990 МГц вверх с тоном 67 Гц, сеансы SSTV-картинок и школьные связи на 145,800 МГц.',
].join('\n\n');
const ISS_MODULE: Bi = {
  en: 'A module of the International Space Station: the same station, frequencies and passes as “ISS (ZARYA)”.',
  ru: 'Модуль Международной космической станции: та же станция, те же частоты и пролёты, что у «ISS (ZARYA)».',
};

export const by_norad: Record<number, Bi> = {
  25544: { en: ISS_EN, ru: ISS_RU },
  49044: ISS_MODULE,
  36086: ISS_MODULE,
  48274: {
    en: 'Tiangong, the Chinese space station, here its core module Tianhe (launched April 2021; the Wentian and Mengtian labs joined in 2022). About 390 km at 41.5°. No amateur radio aboard, but a fine naked-eye sight.',
    ru: 'Тяньгун, китайская космическая станция, здесь её базовый модуль «Тяньхэ» (запущен в апреле 2021; лаборатории «Вэньтянь» и «Мэнтянь» пристыкованы в 2022). Около 390 км, наклонение 41,5°. Любительского радио на борту нет, зато хорошо видна глазом.',
  },
  7530: {
    en: 'AMSAT-OSCAR 7, launched 15 November 1974: silent from 1981 until its batteries recovered in 2002, it now works in sunlight only, alternating daily between Mode A (up 145.850–145.950, down 29.400–29.500 MHz) and Mode B (up 432.125–432.175, down 145.925–145.975 MHz); CW beacons on 145.9775 and 29.502 MHz.',
    ru: 'AMSAT-OSCAR 7, запущен 15 ноября 1974: молчал с 1981 года, пока в 2002 не ожили аккумуляторы; теперь работает только на солнце, через день меняя режим A (вверх 145,850–145,950, вниз 29,400–29,500 МГц) и режим B (вверх 432,125–432,175, вниз 145,925–145,975 МГц); CW-маяки 145,9775 и 29,502 МГц.',
  },
  14129: {
    en: 'AMSAT-OSCAR 10 (Phase 3B), launched 1983 into a high elliptical orbit; uncontrolled since 1986 after a memory failure, it now and then comes alive on its transponder beacon around 145.810 MHz when the sun angle allows.',
    ru: 'AMSAT-OSCAR 10 (Phase 3B), запущен в 1983 на высокую эллиптическую орбиту; неуправляем с 1986 после сбоя памяти, иногда оживает у маяка транспондера около 145,810 МГц, когда позволяет освещение.',
  },
  14781: {
    en: 'UoSAT-2 (UoSAT-OSCAR 11), built by the University of Surrey and launched 1984; its 145.826 MHz telemetry beacon was heard intermittently for decades and is now mostly silent.',
    ru: 'UoSAT-2 (UoSAT-OSCAR 11), построен Университетом Суррея, запущен в 1984; его маяк телеметрии 145,826 МГц десятилетиями слышали урывками, теперь он в основном молчит.',
  },
  20442: {
    en: 'LUSAT (LUSAT-OSCAR 19), the Argentine AMSAT microsat launched 1990; its digital side is long dead, a weak CW beacon near 437.125 MHz was heard for years afterwards.',
    ru: 'LUSAT (LUSAT-OSCAR 19), аргентинский микроспутник AMSAT, запущен в 1990; цифровая часть давно умерла, слабый CW-маяк около 437,125 МГц слышали ещё много лет.',
  },
  22825: {
    en: 'EyeSat-A (AMRAD-OSCAR 27), launched 1993: one of the oldest working FM repeaters, 145.850 MHz up / 436.795 MHz down, switched on by a schedule of its operators.',
    ru: 'EyeSat-A (AMRAD-OSCAR 27), запущен в 1993: один из старейших работающих FM-ретрансляторов, 145,850 МГц вверх / 436,795 МГц вниз, включается по расписанию операторов.',
  },
  23439: {
    en: 'Radio ROSTO (RS-15), a Russian amateur satellite of 1994 with a Mode A transponder, downlink 29.354–29.394 MHz; only heard occasionally in sunlight today.',
    ru: 'Радио РОСТО (RS-15), российский любительский спутник 1994 года с транспондером режима A, вниз 29,354–29,394 МГц; сейчас слышен лишь изредка на солнце.',
  },
  24278: {
    en: 'JAS-2 (Fuji-OSCAR 29), built by JARL and launched 1996: an inverting linear transponder, up 145.900–146.000 MHz, down 435.800–435.900 MHz, CW beacon 435.795 MHz; it works in sunlight.',
    ru: 'JAS-2 (Fuji-OSCAR 29), построен JARL, запущен в 1996: инвертирующий линейный транспондер, вверх 145,900–146,000 МГц, вниз 435,800–435,900 МГц, CW-маяк 435,795 МГц; работает на солнце.',
  },
  26931: {
    en: 'PCSat (Navy-OSCAR 44), built by the US Naval Academy and launched 2001: an APRS digipeater on 145.825 MHz, alive when its panels are lit.',
    ru: 'PCSat (Navy-OSCAR 44), построен Военно-морской академией США, запущен в 2001: APRS-дигипитер на 145,825 МГц, работает, когда освещены панели.',
  },
  27607: {
    en: 'SaudiSat 1C (Saudi-OSCAR 50), launched 2002: the best-known FM “easy sat”, up 145.850 MHz with a 67.0 Hz tone (a 74.4 Hz tone switches it on), down 436.795 MHz.',
    ru: 'SaudiSat 1C (Saudi-OSCAR 50), запущен в 2002: самый известный FM-спутник для начинающих, вверх 145,850 МГц с тоном 67,0 Гц (тон 74,4 Гц его включает), вниз 436,795 МГц.',
  },
  27844: {
    en: 'CUTE-1 (CubeSat-OSCAR 55) of the Tokyo Institute of Technology, launched 2003, one of the first CubeSats; a CW beacon near 436.8 MHz still heard now and then.',
    ru: 'CUTE-1 (CubeSat-OSCAR 55) Токийского технологического института, запущен в 2003, один из первых кубсатов; CW-маяк около 436,8 МГц всё ещё иногда слышен.',
  },
  27848: {
    en: 'XI-IV (CubeSat-OSCAR 57) of the University of Tokyo, launched 2003 with CUTE-1: a CW beacon on 436.8475 MHz, among the longest-lived CubeSats.',
    ru: 'XI-IV (CubeSat-OSCAR 57) Токийского университета, запущен в 2003 вместе с CUTE-1: CW-маяк 436,8475 МГц, один из самых долгоживущих кубсатов.',
  },
  28895: {
    en: 'XI-V (CubeSat-OSCAR 58), the University of Tokyo’s second CubeSat, launched 2005: CW beacon on 437.465 MHz.',
    ru: 'XI-V (CubeSat-OSCAR 58), второй кубсат Токийского университета, запущен в 2005: CW-маяк 437,465 МГц.',
  },
  32785: {
    en: 'CUTE-1.7+APD II (CubeSat-OSCAR 65) of the Tokyo Institute of Technology, launched 2008: CW beacon and packet telemetry on 437.275 MHz.',
    ru: 'CUTE-1.7+APD II (CubeSat-OSCAR 65) Токийского технологического института, запущен в 2008: CW-маяк и пакетная телеметрия на 437,275 МГц.',
  },
  32791: {
    en: 'SEEDS II (CubeSat-OSCAR 66) of Nihon University, launched 2008: CW beacon and FM digitalker on 437.485 MHz.',
    ru: 'SEEDS II (CubeSat-OSCAR 66) университета Нихон, запущен в 2008: CW-маяк и FM-говорилка на 437,485 МГц.',
  },
  35932: {
    en: 'SwissCube, the first Swiss satellite, built by EPFL students and launched 2009: a CW and 1200 bd FSK beacon on 437.505 MHz, long outliving its planned life.',
    ru: 'SwissCube, первый швейцарский спутник, построен студентами EPFL, запущен в 2009: CW- и FSK-маяк 1200 бод на 437,505 МГц, давно пережил свой срок.',
  },
  35933: {
    en: 'BEESAT-1 of the Technical University of Berlin, launched 2009: GMSK telemetry on 436.000 MHz, revived in 2013 and still reporting.',
    ru: 'BEESAT-1 Технического университета Берлина, запущен в 2009: GMSK-телеметрия на 436,000 МГц, оживлён в 2013 и всё ещё передаёт.',
  },
  36122: {
    en: 'XW-1 (Xiwang-1, Hope-OSCAR 68), a Chinese amateur satellite of 2009 with an FM repeater, a linear transponder and a CW beacon near 435.79 MHz; now silent.',
    ru: 'XW-1 (Xiwang-1, Hope-OSCAR 68), китайский любительский спутник 2009 года с FM-ретранслятором, линейным транспондером и CW-маяком около 435,79 МГц; сейчас молчит.',
  },
  39090: {
    en: 'STRaND-1 of Surrey Satellite Technology, launched 2013, the first satellite run by a smartphone; its 437.568 MHz telemetry is rarely heard now.',
    ru: 'STRaND-1 компании Surrey Satellite Technology, запущен в 2013, первый спутник под управлением смартфона; его телеметрию 437,568 МГц теперь слышат редко.',
  },
  39417: {
    en: 'ZACUBE-1 (TshepisoSAT), South Africa’s first CubeSat, launched 2013: an HF beacon on 14.099 MHz used to study the ionosphere, plus UHF telemetry.',
    ru: 'ZACUBE-1 (TshepisoSAT), первый кубсат ЮАР, запущен в 2013: КВ-маяк на 14,099 МГц для исследования ионосферы и телеметрия в UHF.',
  },
  39444: {
    en: 'FUNcube-1 (AMSAT-OSCAR 73), built by AMSAT-UK and AMSAT-NL for schools and launched 2013: BPSK telemetry on 145.935 MHz and an inverting linear transponder (up 435.150–435.130, down 145.950–145.970 MHz) in eclipse.',
    ru: 'FUNcube-1 (AMSAT-OSCAR 73), построен AMSAT-UK и AMSAT-NL для школ, запущен в 2013: BPSK-телеметрия на 145,935 МГц и инвертирующий линейный транспондер (вверх 435,150–435,130, вниз 145,950–145,970 МГц) в тени.',
  },
  40908: {
    en: 'LilacSat-2 of the Harbin Institute of Technology, launched 2015: telemetry and an FM repeater around 437.2 MHz.',
    ru: 'LilacSat-2 Харбинского технологического института, запущен в 2015: телеметрия и FM-ретранслятор около 437,2 МГц.',
  },
  40967: {
    en: 'Fox-1A (AMSAT-OSCAR 85), AMSAT’s first Fox CubeSat, launched 2015: an FM repeater up 435.170 MHz, down 145.980 MHz, with low-speed telemetry under the voice; now unreliable.',
    ru: 'Fox-1A (AMSAT-OSCAR 85), первый кубсат AMSAT серии Fox, запущен в 2015: FM-ретранслятор вверх 435,170 МГц, вниз 145,980 МГц, с телеметрией под голосом; сейчас работает ненадёжно.',
  },
  43017: {
    en: 'RadFxSat (Fox-1B, AMSAT-OSCAR 91) of AMSAT and Vanderbilt University, launched 2017: FM repeater up 435.250 MHz, down 145.960 MHz, in sunlight.',
    ru: 'RadFxSat (Fox-1B, AMSAT-OSCAR 91) AMSAT и университета Вандербильта, запущен в 2017: FM-ретранслятор вверх 435,250 МГц, вниз 145,960 МГц, на солнце.',
  },
  43678: {
    en: 'Diwata-2B, a Philippine microsatellite launched 2018 with an amateur FM repeater (up 437.500 MHz, down 145.900 MHz) switched on at times.',
    ru: 'Diwata-2B, филиппинский микроспутник, запущен в 2018 с любительским FM-ретранслятором (вверх 437,500 МГц, вниз 145,900 МГц), который иногда включают.',
  },
  43770: {
    en: 'Fox-1C (AMSAT-OSCAR 95), launched 2018: its receiver failed soon after launch and it is silent.',
    ru: 'Fox-1C (AMSAT-OSCAR 95), запущен в 2018: приёмник отказал вскоре после запуска, спутник молчит.',
  },
  43803: {
    en: 'JY1Sat (Jordan-OSCAR 97), Jordan’s first satellite, a FUNcube-type CubeSat launched 2018: BPSK telemetry with SSDV pictures on 145.840 MHz and a linear transponder.',
    ru: 'JY1Sat (Jordan-OSCAR 97), первый спутник Иордании, кубсат по образцу FUNcube, запущен в 2018: BPSK-телеметрия с SSDV-картинками на 145,840 МГц и линейный транспондер.',
  },
  44909: {
    en: 'RS-44 (DOSAAF-85), a Russian amateur transponder on a military satellite launched 2019 into a 1200 km orbit: linear transponder up 145.935–145.995 MHz, down 435.610–435.670 MHz, CW beacon 435.605 MHz; long passes and transcontinental contacts.',
    ru: 'RS-44 (ДОСААФ-85), российский любительский транспондер на военном спутнике, запущен в 2019 на орбиту 1200 км: линейный транспондер вверх 145,935–145,995 МГц, вниз 435,610–435,670 МГц, CW-маяк 435,605 МГц; долгие пролёты и межконтинентальные связи.',
  },
  50466: {
    en: 'XW-3 (CAS-9, Hope-OSCAR 113), a Chinese CAMSAT satellite launched 2021: inverting linear transponder up 145.870–145.900 MHz, down 435.180–435.210 MHz, with a CW beacon.',
    ru: 'XW-3 (CAS-9, Hope-OSCAR 113), китайский спутник CAMSAT, запущен в 2021: инвертирующий линейный транспондер вверх 145,870–145,900 МГц, вниз 435,180–435,210 МГц, с CW-маяком.',
  },
  43700: {
    en: 'Es’hail-2 (Qatar-OSCAR 100), geostationary at 25.9° E, so it has no passes: seen from Europe, Africa, the Middle East and western Asia all the time. Narrowband transponder up 2400.050–2400.300 MHz, down 10489.550–10489.800 MHz; reception needs a 60 cm dish and a 10 GHz LNB.',
    ru: 'Es’hail-2 (Qatar-OSCAR 100), геостационарный спутник в точке 25,9° в. д., поэтому пролётов нет: виден из Европы, Африки, Ближнего Востока и западной Азии постоянно. Узкополосный транспондер вверх 2400,050–2400,300 МГц, вниз 10489,550–10489,800 МГц; для приёма нужна тарелка 60 см и конвертер на 10 ГГц.',
  },
  53106: {
    en: 'GreenCube (IO-117), an Italian CubeSat launched 2022 into a 5800 km orbit: a 435.310 MHz digipeater (1200 bd BPSK) with passes lasting hours.',
    ru: 'GreenCube (IO-117), итальянский кубсат, запущен в 2022 на орбиту 5800 км: цифровой ретранслятор на 435,310 МГц (BPSK 1200 бод), пролёты длятся часами.',
  },
};

const RUSSIAN_SCHOOL: Bi = {
  en: 'A Russian school or university CubeSat: telemetry on 435–437 MHz (GMSK or LoRa); some send SSTV pictures.',
  ru: 'Российский школьный или университетский кубсат: телеметрия на 435–437 МГц (GMSK или LoRa); некоторые передают SSTV-картинки.',
};
const GEO_WEATHER: Bi = {
  en: 'A geostationary weather satellite: it has no passes; HRIT/LRIT images around 1.69 GHz need a 1–1.5 m dish.',
  ru: 'Геостационарный метеоспутник: пролётов нет; изображения HRIT/LRIT около 1,69 ГГц принимают тарелкой 1–1,5 м.',
};
const starts = (...p: string[]) => (n: string) => p.some((x) => n.startsWith(x));

export const by_name: [(name: string) => boolean, Bi][] = [
  [starts('TEVEL2-'), {
    en: 'One of nine Israeli school satellites: FM repeater 145.970 MHz up / 436.400 MHz down, one of them on at a time.',
    ru: 'Один из девяти израильских школьных спутников: FM-ретранслятор 145,970 МГц вверх / 436,400 МГц вниз, включён один из них за раз.',
  }],
  [(n) => /\(RS\d+S\d?\)/.test(n) || starts('GEOSCAN', 'INNOSAT', 'UMKA', 'CUBESX', 'MONITOR-', 'SVYATOBOR', 'VIZARD', 'POLYTECH', 'UTMN',
    'KUZGTU', 'COLIBRI', 'HORS ', 'ALTAIR', '239ALFEROV', 'SAMSAT', 'RTU MIREA', 'LASARSAT')(n), RUSSIAN_SCHOOL],
  [starts('STARLINK'), {
    en: 'A Starlink satellite of SpaceX’s internet constellation: nothing to hear, but the trains after a launch are a naked-eye sight.',
    ru: 'Спутник интернет-группировки Starlink компании SpaceX: слушать нечего, но «поезда» после запуска видны глазом.',
  }],
  [starts('METEOR-M'), {
    en: 'A Russian polar weather satellite: LRPT images on 137.1 or 137.9 MHz, QPSK at 72 kbit/s.',
    ru: 'Российский полярный метеоспутник: изображения LRPT на 137,1 или 137,9 МГц, QPSK 72 кбит/с.',
  }],
  [starts('NOAA 20', 'NOAA 21'), {
    en: 'An American polar weather satellite of the JPSS series: no direct amateur reception.',
    ru: 'Американский полярный метеоспутник серии JPSS: прямой любительский приём невозможен.',
  }],
  [starts('METOP'), { en: 'A European polar weather satellite: HRPT on 1701 MHz.', ru: 'Европейский полярный метеоспутник: HRPT на 1701 МГц.' }],
  [starts('FENGYUN 3'), { en: 'A Chinese polar weather satellite: HRPT around 1.7 GHz.', ru: 'Китайский полярный метеоспутник: HRPT около 1,7 ГГц.' }],
  [starts('METEOSAT', 'GOES', 'HIMAWARI', 'FENGYUN 2', 'FENGYUN 4', 'INSAT', 'GEO-KOMPSAT', 'ELEKTRO-L', 'MTG-', 'EWS-G'), GEO_WEATHER],
  [starts('DMSP'), { en: 'An American military weather satellite: not for open reception.', ru: 'Американский военный метеоспутник: не для открытого приёма.' }],
  [starts('CYGFM'), { en: 'One of NASA’s eight CYGNSS hurricane microsatellites: nothing to hear.', ru: 'Один из восьми микроспутников NASA CYGNSS для наблюдения ураганов: слушать нечего.' }],
  [starts('TIANMU-1'), { en: 'A Chinese radio-occultation weather constellation: no direct reception.', ru: 'Китайская группировка радиозатменного зондирования атмосферы: прямого приёма нет.' }],
  [starts('SENTINEL-3'), { en: 'An ESA ocean and land observation satellite: no direct amateur reception.', ru: 'Спутник ЕКА для наблюдения океана и суши: прямого любительского приёма нет.' }],
  [starts('ARKTIKA-M'), {
    en: 'A Russian weather satellite in a Molniya orbit: a long loop over the Arctic.',
    ru: 'Российский метеоспутник на орбите типа «Молния»: долгая петля над Арктикой.',
  }],
  [starts('SUOMI NPP'), { en: 'The forerunner of the JPSS weather satellites: no direct reception.', ru: 'Предшественник метеоспутников JPSS: прямого приёма нет.' }],
  [starts('PROGRESS', 'TIANZHOU'), {
    en: 'A freight ship of a space station: it brings supplies and burns up in the atmosphere after use.',
    ru: 'Грузовой корабль космической станции: привозит грузы и после работы сгорает в атмосфере.',
  }],
  [starts('SHENZHOU', 'SZ-'), { en: 'A Chinese crew ship or one of its modules.', ru: 'Китайский пилотируемый корабль или один из его модулей.' }],
  [starts('CSS ('), {
    en: 'A module of the Tiangong station: it is one station, listed module by module.',
    ru: 'Модуль станции «Тяньгун»: это одна станция, в списке она по модулям.',
  }],
];

export const by_group: Record<string, Bi> = {
  amateur: {
    en: 'An amateur satellite: it carries a transmitter or repeater on the amateur bands. What exactly can be heard is written next to each frequency on the right.',
    ru: 'Любительский спутник: на нём передатчик или ретранслятор в любительских диапазонах. Что именно слышно, написано у каждой частоты справа.',
  },
  stations: {
    en: 'An object from the crewed-stations list: the station itself, a docked ship or something jettisoned from it.',
    ru: 'Объект из списка пилотируемых станций: сама станция, пристыкованный корабль или что-то сброшенное с неё.',
  },
  weather: { en: 'A weather satellite.', ru: 'Метеорологический спутник.' },
  starlink: { en: 'A Starlink satellite.', ru: 'Спутник Starlink.' },
};

const mhz = (hz: number | null | undefined) => (hz === null || hz === undefined ? '' : (hz / 1e6).toFixed(3));

const FACT_LABELS: Record<Lang, string[]> = {
  en: ['Launched: ', 'deployed: ', 'operator: ', 'country: ', 'status: ', 'also known as: '],
  ru: ['Запуск: ', 'выведен: ', 'оператор: ', 'страна: ', 'состояние: ', 'другие имена: '],
};

export function sat_facts(meta: Rec | null | undefined, lang: Lang): string {
  if (!meta) return '';
  const l = FACT_LABELS[lang];
  const parts: string[] = [];
  if (meta.launched) parts.push(l[0] + meta.launched);
  if (meta.deployed && meta.deployed !== meta.launched) parts.push(l[1] + meta.deployed);
  if (meta.operator && meta.operator !== 'None') parts.push(l[2] + meta.operator);
  if (meta.countries) parts.push(l[3] + meta.countries);
  if (meta.status && meta.status !== 'alive') parts.push(l[4] + meta.status);
  const names = String(meta.names ?? '').trim().replace(/\r?\n/g, ', ');
  if (names.trim()) parts.push(l[5] + names);
  return parts.join(' · ');
}

export function sat_description(sat: Rec, meta: Rec | null | undefined, txs: Transmitter[], lang: Lang) {
  const name = String(sat.name ?? '');
  const text = by_norad[Number(sat.norad)]?.[lang] ?? by_name.find(([test]) => test(name))?.[1][lang] ?? by_group[sat.group]?.[lang] ?? '';
  const down = txs.filter((t) => t.downlink_low !== null && t.downlink_low !== undefined);
  let whatToHear = '';
  if (down.length) {
    const list = down.slice(0, 6).map((t) => `${mhz(t.downlink_low)} MHz ${t.mode ?? ''}: ${t.description}`).join('; ');
    whatToHear = (lang === 'ru' ? 'Передатчики: ' : 'Transmitters: ') + list + (down.length > 6 ? ' …' : '');
  } else if (sat.group === 'amateur') {
    whatToHear = lang === 'ru' ? 'В базе передатчиков для него ничего живого не числится.' : 'The transmitter database lists nothing alive for it.';
  }
  return { title: name, facts: sat_facts(meta, lang), text, website: meta?.website ? String(meta.website) : null, whatToHear };
}

type Ctx = { R: string; M: string; D: string; U: string; station: boolean; t: Transmitter };
type Rule = { test: (c: Ctx) => boolean; en: (c: Ctx) => [string, string, string]; ru: (c: Ctx) => [string, string, string] };
const any = (s: string, ...w: string[]) => w.some((x) => s.includes(x));

const RULES: Rule[] = [
  {
    test: (c) => any(c.R, 'SUIT', 'ORLAN', 'EMU', 'EVA'),
    en: () => ['A spacesuit radio: the voice link of a spacewalking crew member with the station and the ground.',
      'Only during spacewalks, a few times a year, for several hours each. Silent otherwise.',
      'FM, narrow. The date of a spacewalk is known in advance from station news.'],
    ru: () => ['Радио скафандра: голосовая связь космонавта в открытом космосе со станцией и Землёй.',
      'Только во время выходов в открытый космос, несколько раз в год, по несколько часов. В остальное время молчит.',
      'FM, узкая полоса. Дата выхода известна заранее из новостей станции.'],
  },
  {
    test: (c) => any(c.R, 'SOYUZ', 'VHF-1', 'VHF-2', 'TSUP'),
    en: () => ['The service voice channel of the Russian segment: the crew talking to mission control near Moscow.',
      'During the cosmonauts’ working hours (Moscow time) while the station is over Russia and Europe: short exchanges, reports, now and then family calls.',
      'FM, narrow, plain Russian. Best on high daytime passes.'],
    ru: () => ['Служебный голосовой канал российского сегмента: экипаж говорит с ЦУПом в Подмосковье.',
      'В рабочие часы космонавтов (по Москве), когда станция над Россией и Европой: короткие переговоры, доклады, иногда разговоры с семьёй.',
      'FM, узкая полоса, обычный русский язык. Лучше всего на высоких дневных пролётах.'],
  },
  {
    test: (c) => any(c.R, 'APRS', 'DIGIPEAT') || /DIGI(?![A-Z0-9_])/.test(c.R),
    en: (c) => ['An APRS digipeater: ground stations send 1200 bd packets through the satellite and it repeats them over its whole footprint. Positions, short messages and greetings travel this way.',
      c.station ? 'Almost every pass: over Europe and America dozens of stations are on, packets every few seconds.'
        : 'When the digipeater is on and the satellite is sunlit: packets come in one-second bursts.',
      `Listen in APRS mode: the program decodes the packets and puts the stations on the map. ${c.D} MHz, Doppler ±3 kHz.`],
    ru: (c) => ['APRS-дигипитер: наземные станции шлют через спутник пакеты 1200 бод, и он повторяет их на всю зону видимости. Так передают координаты, короткие сообщения и приветы.',
      c.station ? 'Почти каждый пролёт: над Европой и Америкой работают десятки станций, пакеты каждые несколько секунд.'
        : 'Когда дигипитер включён и спутник на солнце: пакеты идут секундными всплесками.',
      `Слушайте в режиме APRS: программа декодирует пакеты и ставит станции на карту. ${c.D} МГц, доплер ±3 кГц.`],
  },
  {
    test: (c) => any(c.R, 'SSTV', 'IMAGING', 'IMAGE'),
    en: (c) => ['Slow-scan television (SSTV) pictures: one image takes 2–3 minutes and sounds like a warbling whistle.',
      c.station ? 'Several times a year, during ARISS events of 3–10 days, pictures go non-stop with 2-minute gaps. Dates are announced in advance. Silent otherwise.'
        : 'When the operators switch the picture mode on; school satellites do it on a schedule and on request.',
      `SSTV mode: the program assembles the picture itself. ${c.D} MHz, FM.`],
    ru: (c) => ['Картинки медленного телевидения (SSTV): одно изображение идёт 2–3 минуты и звучит как переливчатый свист.',
      c.station ? 'Несколько раз в год, во время акций ARISS на 3–10 дней, картинки идут без остановки с паузами по 2 минуты. Даты объявляют заранее. В остальное время молчит.'
        : 'Когда операторы включают режим картинок; школьные спутники делают это по расписанию и по заявкам.',
      `Режим SSTV: программа сама соберёт картинку. ${c.D} МГц, FM.`],
  },
  {
    test: (c) => any(c.R, 'REPEATER', 'TRANSCEIVER') && (c.M.startsWith('FM') || c.R.includes('FM')),
    en: (c) => [`An FM repeater: an ordinary voice repeater, in orbit. Call on ${c.U} MHz and everyone in the footprint hears you on ${c.D}.`,
      c.station ? 'The ISS cross-band repeater is on almost always: every pass carries short "callsign, grid, 73" contacts.'
        : 'When the repeater is on (school satellites keep a schedule) and the satellite is over you: popular passes are crowded.',
      `Listen in FM on ${c.D} MHz, Doppler up to ±10 kHz on 70 cm. Transmitting needs your own radio and the ${any(c.R, '67', 'CTCSS') ? '67 Hz' : 'described'} tone.`],
    ru: (c) => [`FM-ретранслятор: обычный голосовой репитер, только на орбите. Зовите на ${c.U} МГц, и вас услышат все в зоне на ${c.D}.`,
      c.station ? 'Кросс-бэнд ретранслятор МКС включён почти всегда: каждый пролёт идут короткие связи «позывной, квадрат, 73».'
        : 'Когда ретранслятор включён (школьные спутники работают по расписанию) и спутник над вами: на популярных пролётах тесно.',
      `Слушайте в FM на ${c.D} МГц, доплер до ±10 кГц на 70 см. Для передачи нужна своя рация и ${any(c.R, '67', 'CTCSS') ? 'тон 67 Гц' : 'указанный тон'}.`],
  },
  {
    test: (c) => any(c.R, 'TRANSPONDER', 'LINEAR') || c.t.type === 'Transponder',
    en: (c) => [`A linear transponder: a band tens of kHz wide that the satellite shifts from ${c.U} to ${c.D} MHz as a whole. Several SSB and CW contacts go on in it at once, like on HF.`,
      'When the transponder is on: many run all the time, the old ones only in sunlight. Evening and weekend passes are the busiest.',
      `USB on ${c.D} MHz, tune across the whole band for signals; the Doppler moves fast, keep retuning.`],
    ru: (c) => [`Линейный транспондер: полоса в десятки килогерц, которую спутник целиком переносит с ${c.U} на ${c.D} МГц. В ней одновременно идут несколько SSB- и CW-связей, как на КВ.`,
      'Когда транспондер включён: многие работают постоянно, старые только на солнце. Больше всего народу на вечерних пролётах и в выходные.',
      `USB на ${c.D} МГц, ищите сигналы по всей полосе; доплер меняется быстро, подстраивайтесь.`],
  },
  {
    test: (c) => c.M.includes('CW') || any(c.R, 'CW BEACON', 'MORSE'),
    en: (c) => ['A CW beacon: the satellite sends its callsign and telemetry (voltages, temperatures) in Morse.',
      'Usually continuous or in sunlight; old satellites fall silent in eclipse and wake up in the sun.',
      `CW on ${c.D} MHz, narrow filter; 12–20 words per minute, readable by ear.`],
    ru: (c) => ['CW-маяк: спутник передаёт азбукой Морзе свой позывной и телеметрию (напряжения, температуры).',
      'Обычно постоянно или на солнце; старые спутники замолкают в тени и оживают на свету.',
      `CW на ${c.D} МГц, узкий фильтр; 12–20 слов в минуту, читается на слух.`],
  },
  {
    test: (c) => c.R.includes('APT'),
    en: (c) => ['APT, the analogue weather-image broadcast: the picture is drawn line by line.', 'Continuous while the satellite is over you.',
      `Wide FM (30–40 kHz) on ${c.D} MHz, an APT decoder.`],
    ru: (c) => ['APT, аналоговая передача метеоснимков: картинка рисуется строка за строкой.', 'Непрерывно, пока спутник над вами.',
      `Широкая FM (30–40 кГц) на ${c.D} МГц, декодер APT.`],
  },
  {
    test: (c) => any(c.R, 'LRPT', 'HRPT', 'HRIT', 'LRIT') || c.M.includes('QPSK'),
    en: (c) => ['A weather satellite’s digital image downlink (LRPT/HRPT): a data stream the decoder turns into an image.',
      'Continuous while the satellite is over you; one image strip per pass.',
      `Needs an SDR recording I/Q on ${c.D} MHz and a decoder (SatDump); by ear it is a steady hiss.`],
    ru: (c) => ['Цифровая передача снимков метеоспутника (LRPT/HRPT): поток данных, который декодер превращает в изображение.',
      'Непрерывно, пока спутник над вами; одна полоса снимка за пролёт.',
      `Нужен SDR с записью I/Q на ${c.D} МГц и декодер (SatDump); на слух это ровное шипение.`],
  },
  {
    test: (c) => any(c.R, 'VOICE', 'CREW', 'ARISS', 'SCHOOL', 'CONTACT') || (c.M.startsWith('FM') && c.station),
    en: (c) => ['The crew voice channel: ARISS school contacts, where pupils ask the astronauts questions, and the crew’s occasional casual contacts.',
      'ARISS contacts last about 10 minutes, once or twice a week somewhere in the world, on a schedule that ARISS publishes; you hear one side, the astronaut’s answers.',
      `FM on ${c.D} MHz.`],
    ru: (c) => ['Голосовой канал экипажа: школьные связи ARISS, где ученики задают вопросы космонавтам, и редкие связи экипажа с любителями.',
      'Сеансы ARISS по 10 минут, раз-два в неделю где-то в мире, по расписанию, которое публикует ARISS; слышна одна сторона — ответы космонавта.',
      `FM на ${c.D} МГц.`],
  },
  {
    test: (c) => any(c.R, 'TELEMETRY', 'TLM', 'BEACON', 'HOUSEKEEPING') || any(c.M, 'BPSK', 'GMSK', 'GFSK', 'FSK', 'MSK', 'LORA', 'DUV', 'AFSK', 'PSK'),
    en: (c) => [`Digital telemetry (${c.M || 'packets'}${c.t.baud ? `, ${c.t.baud} bd` : ''}): the satellite reporting its own health. gr-satellites and SatNOGS can decode it, and many universities ask amateurs to send in what they receive.`,
      'Usually continuous: a short buzzing packet every few seconds or every minute.',
      `USB or FM on ${c.D} MHz, record audio or I/Q for a decoder.`],
    ru: (c) => [`Цифровая телеметрия (${c.M || 'пакеты'}${c.t.baud ? `, ${c.t.baud} бод` : ''}): спутник сообщает о своём состоянии. Её декодируют gr-satellites и SatNOGS, и многие университеты просят любителей присылать принятое.`,
      'Обычно постоянно: короткий жужжащий пакет каждые несколько секунд или раз в минуту.',
      `USB или FM на ${c.D} МГц, запишите звук или I/Q для декодера.`],
  },
  {
    test: (c) => any(c.R, 'DVB', 'VIDEO', 'TV'),
    en: () => ['Digital television from orbit.', 'When something is being transmitted; reception needs a dish.', ''],
    ru: () => ['Цифровое телевидение с орбиты.', 'Когда что-то передают; для приёма нужна тарелка.', ''],
  },
];

const FALLBACK: Rule = {
  test: () => true,
  en: (c) => [`Transmitter “${c.t.description}”${c.M ? `, mode ${c.M}` : ''}.`, 'No further details in the database; try a pass.', c.D ? `${c.D} MHz.` : ''],
  ru: (c) => [`Передатчик «${c.t.description}»${c.M ? `, режим ${c.M}` : ''}.`, 'Других сведений в базе нет; попробуйте послушать пролёт.', c.D ? `${c.D} МГц.` : ''],
};

export function tx_explanation(t: Transmitter, satName: string, lang: Lang): { what: string; when: string; how: string } {
  const c: Ctx = {
    R: `${t.description ?? ''} ${t.mode ?? ''} ${t.type ?? ''}`.toUpperCase(),
    M: String(t.mode ?? '').toUpperCase(),
    D: mhz(t.downlink_low),
    U: mhz(t.uplink_low),
    station: any(satName.toUpperCase(), 'ISS', 'ZARYA', 'NAUKA', 'POISK'),
    t,
  };
  const rule = RULES.find((r) => r.test(c)) ?? FALLBACK;
  const [what, when, how] = rule[lang](c);
  return { what, when, how };
}
