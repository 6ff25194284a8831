// Flags for country-file entities and positions, and localized country names.
import { country_at, loaded_countries, nearest_country, type CountryCollection } from './countries';
import { entity_names_ru, whole_country_names } from './entity_names';

// Country-file entity name -> code of the flag to show. Small states get their
// own flag, not the neighbour's.
export const entity_flag_table: Record<string, string> = {
  'Afghanistan': 'AF', 'African Italy': 'IT', 'Agalega & St. Brandon': 'MU', 'Aland Islands': 'AX', 'Alaska': 'US',
  'Albania': 'AL', 'Algeria': 'DZ', 'American Samoa': 'AS', 'Amsterdam & St. Paul Is.': 'TF',
  'Andaman & Nicobar Is.': 'IN', 'Andorra': 'AD', 'Angola': 'AO', 'Anguilla': 'AI', 'Annobon Island': 'GQ',
  'Antarctica': 'AQ', 'Antigua & Barbuda': 'AG', 'Argentina': 'AR', 'Armenia': 'AM', 'Aruba': 'AW',
  'Ascension Island': 'SH-AC', 'Asiatic Russia': 'RU', 'Asiatic Turkey': 'TR', 'Austral Islands': 'PF',
  'Australia': 'AU', 'Austria': 'AT', 'Aves Island': 'VE', 'Azerbaijan': 'AZ', 'Azores': 'PT', 'Bahamas': 'BS',
  'Bahrain': 'BH', 'Baker & Howland Islands': 'UM', 'Balearic Islands': 'ES', 'Banaba Island': 'KI',
  'Bangladesh': 'BD', 'Barbados': 'BB', 'Bear Island': 'SJ', 'Belarus': 'BY', 'Belgium': 'BE', 'Belize': 'BZ',
  'Benin': 'BJ', 'Bermuda': 'BM', 'Bhutan': 'BT', 'Bolivia': 'BO', 'Bonaire': 'BQ', 'Bosnia-Herzegovina': 'BA',
  'Botswana': 'BW', 'Bouvet': 'BV', 'Brazil': 'BR', 'British Virgin Islands': 'VG', 'Brunei Darussalam': 'BN',
  'Bulgaria': 'BG', 'Burkina Faso': 'BF', 'Burundi': 'BI', 'Cabo Verde': 'CV', 'Cambodia': 'KH', 'Cameroon': 'CM',
  'Canada': 'CA', 'Canary Islands': 'IC', 'Cayman Islands': 'KY', 'Central African Republic': 'CF',
  'Central Kiribati': 'KI', 'Ceuta & Melilla': 'ES', 'Chad': 'TD', 'Chagos Islands': 'IO', 'Chatham Islands': 'NZ',
  'Chesterfield Islands': 'NC', 'Chile': 'CL', 'China': 'CN', 'Christmas Island': 'CX', 'Clipperton Island': 'CP',
  'Cocos (Keeling) Islands': 'CC', 'Cocos Island': 'CR', 'Colombia': 'CO', 'Comoros': 'KM', 'Conway Reef': 'FJ',
  'Corsica': 'FR', 'Costa Rica': 'CR', 'Cote d\'Ivoire': 'CI', 'Crete': 'GR', 'Crimea': 'UA', 'Croatia': 'HR',
  'Crozet Island': 'TF', 'Cuba': 'CU', 'Curacao': 'CW', 'Cyprus': 'CY', 'Czech Republic': 'CZ', 'DPR of Korea': 'KP',
  'Dem. Rep. of the Congo': 'CD', 'Denmark': 'DK', 'Desecheo Island': 'PR', 'Djibouti': 'DJ', 'Dodecanese': 'GR',
  'Dominica': 'DM', 'Dominican Republic': 'DO', 'Ducie Island': 'PN', 'East Malaysia': 'MY', 'Easter Island': 'CL',
  'Eastern Kiribati': 'KI', 'Ecuador': 'EC', 'Egypt': 'EG', 'El Salvador': 'SV', 'England': 'GB-ENG',
  'Equatorial Guinea': 'GQ', 'Eritrea': 'ER', 'Estonia': 'EE', 'Ethiopia': 'ET', 'European Russia': 'RU',
  'European Turkey': 'TR', 'Falkland Islands': 'FK', 'Faroe Islands': 'FO', 'Fed. Rep. of Germany': 'DE',
  'Fernando de Noronha': 'BR', 'Fiji': 'FJ', 'Finland': 'FI', 'France': 'FR', 'Franz Josef Land': 'RU',
  'French Guiana': 'FR', 'French Polynesia': 'PF', 'Gabon': 'GA', 'Galapagos Islands': 'EC', 'Georgia': 'GE',
  'Ghana': 'GH', 'Gibraltar': 'GI', 'Glorioso Islands': 'TF', 'Greece': 'GR', 'Greenland': 'GL', 'Grenada': 'GD',
  'Guadeloupe': 'GP', 'Guam': 'GU', 'Guantanamo Bay': 'CU', 'Guatemala': 'GT', 'Guernsey': 'GG', 'Guinea': 'GN',
  'Guinea-Bissau': 'GW', 'Guyana': 'GY', 'Haiti': 'HT', 'Hawaii': 'US', 'Heard Island': 'HM', 'Honduras': 'HN',
  'Hong Kong': 'HK', 'Hungary': 'HU', 'ITU HQ': 'CH', 'Iceland': 'IS', 'India': 'IN', 'Indonesia': 'ID',
  'Iran': 'IR', 'Iraq': 'IQ', 'Ireland': 'IE', 'Isle of Man': 'IM', 'Israel': 'IL', 'Italy': 'IT', 'Jamaica': 'JM',
  'Jan Mayen': 'SJ', 'Japan': 'JP', 'Jersey': 'JE', 'Johnston Island': 'UM', 'Jordan': 'JO',
  'Juan Fernandez Islands': 'CL', 'Juan de Nova, Europa': 'TF', 'Kaliningrad': 'RU', 'Kazakhstan': 'KZ',
  'Kenya': 'KE', 'Kerguelen Islands': 'TF', 'Kermadec Islands': 'NZ', 'Kingdom of Eswatini': 'SZ', 'Kosovo': 'XK',
  'Kure Island': 'US', 'Kuwait': 'KW', 'Kyrgyzstan': 'KG', 'Lakshadweep Islands': 'IN', 'Laos': 'LA', 'Latvia': 'LV',
  'Lebanon': 'LB', 'Lesotho': 'LS', 'Liberia': 'LR', 'Libya': 'LY', 'Liechtenstein': 'LI', 'Lithuania': 'LT',
  'Lord Howe Island': 'AU', 'Luxembourg': 'LU', 'Macao': 'MO', 'Macquarie Island': 'AU', 'Madagascar': 'MG',
  'Madeira Islands': 'PT', 'Malawi': 'MW', 'Maldives': 'MV', 'Mali': 'ML', 'Malpelo Island': 'CO', 'Malta': 'MT',
  'Mariana Islands': 'MP', 'Market Reef': 'AX', 'Marquesas Islands': 'PF', 'Marshall Islands': 'MH',
  'Martinique': 'MQ', 'Mauritania': 'MR', 'Mauritius': 'MU', 'Mayotte': 'YT', 'Mellish Reef': 'AU', 'Mexico': 'MX',
  'Micronesia': 'FM', 'Midway Island': 'UM', 'Minami Torishima': 'JP', 'Moldova': 'MD', 'Monaco': 'MC',
  'Mongolia': 'MN', 'Montenegro': 'ME', 'Montserrat': 'MS', 'Morocco': 'MA', 'Mount Athos': 'GR', 'Mozambique': 'MZ',
  'Myanmar': 'MM', 'N.Z. Subantarctic Is.': 'NZ', 'Namibia': 'NA', 'Nauru': 'NR', 'Navassa Island': 'UM',
  'Nepal': 'NP', 'Netherlands': 'NL', 'New Caledonia': 'NC', 'New Zealand': 'NZ', 'Nicaragua': 'NI', 'Niger': 'NE',
  'Nigeria': 'NG', 'Niue': 'NU', 'Norfolk Island': 'NF', 'North Cook Islands': 'CK', 'North Macedonia': 'MK',
  'Northern Ireland': 'GB-NIR', 'Norway': 'NO', 'Ogasawara': 'JP', 'Oman': 'OM', 'Pakistan': 'PK', 'Palau': 'PW',
  'Palestine': 'PS', 'Palmyra & Jarvis Islands': 'UM', 'Panama': 'PA', 'Papua New Guinea': 'PG', 'Paraguay': 'PY',
  'Peru': 'PE', 'Peter 1 Island': 'AQ', 'Philippines': 'PH', 'Pitcairn Island': 'PN', 'Poland': 'PL',
  'Portugal': 'PT', 'Pr. Edward & Marion Is.': 'ZA', 'Pratas Island': 'TW', 'Puerto Rico': 'PR', 'Qatar': 'QA',
  'Republic of Korea': 'KR', 'Republic of Kosovo': 'XK', 'Republic of South Sudan': 'SS',
  'Republic of the Congo': 'CG', 'Reunion Island': 'RE', 'Revillagigedo': 'MX', 'Rodriguez Island': 'MU',
  'Romania': 'RO', 'Rotuma Island': 'FJ', 'Rwanda': 'RW', 'Saba & St. Eustatius': 'BQ', 'Sable Island': 'CA',
  'Samoa': 'WS', 'San Andres & Providencia': 'CO', 'San Felix & San Ambrosio': 'CL', 'San Marino': 'SM',
  'Sao Tome & Principe': 'ST', 'Sardinia': 'IT', 'Saudi Arabia': 'SA', 'Scotland': 'GB-SCT', 'Senegal': 'SN',
  'Serbia': 'RS', 'Seychelles': 'SC', 'Shetland Islands': 'GB-SCT', 'Sicily': 'IT', 'Sierra Leone': 'SL',
  'Singapore': 'SG', 'Sint Maarten': 'SX', 'Slovak Republic': 'SK', 'Slovenia': 'SI', 'Solomon Islands': 'SB',
  'Somalia': 'SO', 'South Africa': 'ZA', 'South Cook Islands': 'CK', 'South Georgia Island': 'GS',
  'South Orkney Islands': 'AQ', 'South Sandwich Islands': 'GS', 'South Shetland Islands': 'AQ',
  'Sov Mil Order of Malta': 'IT', 'Spain': 'ES', 'Sri Lanka': 'LK', 'St. Barthelemy': 'BL', 'St. Helena': 'SH',
  'St. Kitts & Nevis': 'KN', 'St. Lucia': 'LC', 'St. Martin': 'MF', 'St. Paul Island': 'CA',
  'St. Peter & St. Paul': 'BR', 'St. Pierre & Miquelon': 'PM', 'St. Vincent': 'VC', 'Sudan': 'SD', 'Suriname': 'SR',
  'Svalbard': 'SJ', 'Swains Island': 'AS', 'Sweden': 'SE', 'Switzerland': 'CH', 'Syria': 'SY', 'Taiwan': 'TW',
  'Tajikistan': 'TJ', 'Tanzania': 'TZ', 'Temotu Province': 'SB', 'Thailand': 'TH', 'The Gambia': 'GM',
  'Timor - Leste': 'TL', 'Togo': 'TG', 'Tokelau Islands': 'TK', 'Tonga': 'TO', 'Trindade & Martim Vaz': 'BR',
  'Trinidad & Tobago': 'TT', 'Tristan da Cunha & Gough': 'SH-TA', 'Tromelin Island': 'TF', 'Tunisia': 'TN',
  'Turkmenistan': 'TM', 'Turks & Caicos Islands': 'TC', 'Tuvalu': 'TV', 'UK Base Areas on Cyprus': 'GB',
  'US Virgin Islands': 'VI', 'Uganda': 'UG', 'Ukraine': 'UA', 'United Arab Emirates': 'AE',
  'United Nations HQ': 'US', 'United States': 'US',
  // The names the country file itself uses for these entities.
  'United States of America': 'US', 'Cape Verde': 'CV', 'Uruguay': 'UY', 'Uzbekistan': 'UZ', 'Vanuatu': 'VU',
  'Vatican City': 'VA', 'Venezuela': 'VE', 'Vienna Intl Ctr': 'AT', 'Vietnam': 'VN', 'Wake Island': 'UM',
  'Wales': 'GB-WLS', 'Wallis & Futuna Islands': 'WF', 'West Malaysia': 'MY', 'Western Kiribati': 'KI',
  'Western Sahara': 'MA', 'Willis Island': 'AU', 'Yemen': 'YE', 'Zambia': 'ZM', 'Zimbabwe': 'ZW',
};

export function entity_flag_code(entity: string | null | undefined): string | null {
  const code = entity ? entity_flag_table[entity] : undefined;
  return code ? code.toLowerCase() : null;
}

// Islands too small for the outlines, tested first: [code, south, north, west, east].
export const island_boxes: [string, number, number, number, number][] = [
  ['es', 27.5, 29.5, -18.5, -13.3],
  ['pt', 36.8, 39.8, -31.5, -24.8],
  ['pt', 32.3, 33.2, -17.4, -16.2],
  ['es', 38.6, 40.2, 1.1, 4.4],
  ['bm', 32.2, 32.5, -65, -64.6],
  ['bq', 12, 12.35, -68.5, -68.1],
  ['je', 49.15, 49.3, -2.3, -1.95],
  ['gg', 49.4, 49.75, -2.7, -2.15],
  ['im', 54, 54.45, -4.85, -4.25],
  ['nz', -44.2, -43.6, -177, -176.1],
  ['fo', 61.3, 62.5, -7.8, -6.2],
  ['mt', 35.75, 36.1, 14.1, 14.6],
];

export function flag_code_at(lon: number, lat: number, collection: CountryCollection | null = loaded_countries()): string | null {
  if (!collection || (lon === 0 && lat === 0)) return null;
  for (const [code, s, n, w, e] of island_boxes) {
    if (lat >= s && lat <= n && lon >= w && lon <= e) return code;
  }
  const f = country_at(collection, lon, lat) ?? nearest_country(collection, lon, lat);
  const iso = f?.properties.iso ?? '';
  return iso.length === 2 ? iso.toLowerCase() : null;
}

const display_names = new Map<string, Intl.DisplayNames | null>();

export function region_display_name(code: string, lang: string): string {
  const up = code.toUpperCase();
  try {
    if (!display_names.has(lang)) display_names.set(lang, new Intl.DisplayNames([lang], { type: 'region' }));
    return display_names.get(lang)?.of(up) ?? code;
  } catch {
    return code;
  }
}

// How many entities of the country file share each flag code.
let code_counts: Map<string, number> | null = null;

/**
 * A country-file entity's name in the page's language: the localized name of
 * its country where the entity is that whole country (the only entity with
 * its code, or the one named like the country in English), the Russian name
 * of a part of a country ("Аляска", "Азиатская Россия"), else the country
 * file's own name.
 */
export function entity_name(entity: string | null | undefined, lang: string): string {
  const name = String(entity ?? '');
  if (lang.startsWith('en')) return name;
  if (lang.startsWith('ru') && entity_names_ru[name]) return entity_names_ru[name];
  const code = entity_flag_table[name];
  if (!code || !/^[A-Z]{2}$/.test(code)) return name;
  if (whole_country_names.has(name)) return region_display_name(code, lang);
  if (!code_counts) {
    code_counts = new Map();
    for (const c of Object.values(entity_flag_table)) code_counts.set(c, (code_counts.get(c) ?? 0) + 1);
  }
  const whole = code_counts.get(code) === 1 || region_display_name(code, 'en') === name;
  return whole ? region_display_name(code, lang) : name;
}
