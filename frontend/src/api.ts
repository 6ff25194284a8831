// Named wrappers for the core's commands. Each fixes the argument keys its
// command takes; records inside keep their snake_case fields.
import { invoke_command } from './core_bridge';
import type { RigConfig, Settings } from './tables';

const orNull = (v: string | null | undefined) => (v === undefined || v === null || v === '' ? null : v);

export const core_api = {
  getSettings: (): Promise<Settings> => invoke_command('get_settings'),
  saveSettings: (map: Settings): Promise<void> => invoke_command('save_settings', { settings: map }),
  callInfo: (call: string, myGrid?: string | null) => invoke_command('call_info', { call, myGrid: orNull(myGrid) }),
  onlineLookup: (call: string) => invoke_command('online_lookup', { call }),
  listQsos: (filter: QsoFilter) => invoke_command('list_qsos', { filter }),
  addQso: (qso: Qso) => invoke_command('add_qso', { qso }),
  updateQso: (qso: Qso) => invoke_command('update_qso', { qso }),
  deleteQso: (id: number) => invoke_command('delete_qso', { id }),
  logStats: () => invoke_command('log_stats'),
  importAdif: (path: string) => invoke_command('import_adif', { path }),
  geocode: (text: string, cc: string, admin1?: string | null) =>
    invoke_command('geocode', { text, cc, admin1: orNull(admin1) }),
  exportAdif: (path: string) => invoke_command('export_adif', { path }),
  appInfo: (): Promise<Record<string, string>> => invoke_command('app_info'),
  openExternal: (url: string) => invoke_command('open_external', { url }),
  openUrl: (url: string) => invoke_command('open_url', { url }),
};

export const qsl_api = {
  sync: (service: string, login: string, password: string, since?: string | null) =>
    invoke_command('qsl_sync', { service, login, password, since: orNull(since) }),
};

export const site_api = {
  get: (path: string) => invoke_command('site_get', { path }),
};

export const cloud_api = {
  backupNow: () => invoke_command('cloud_backup_now'),
  restore: () => invoke_command('cloud_restore'),
  link: (code: string) => invoke_command('cloud_link', { code }),
  code: () => invoke_command('cloud_code'),
};

export const logup_api = {
  pending: () => invoke_command('logup_pending'),
  run: (service: string) => invoke_command('logup_run', { service }),
};

export const pota_api = {
  spots: () => invoke_command('pota_spots'),
};

export const rig_api = {
  ports: () => invoke_command('rig_ports'),
  sdrPresent: () => invoke_command('sdr_present'),
  audioInputs: () => invoke_command('rig_audio_inputs'),
  audioOutputs: () => invoke_command('rig_audio_outputs'),
  audioOutputSet: (name: string) => invoke_command('audio_output_set', { name }),
  probe: (cfg: RigConfig) => invoke_command('rig_probe', { cfg }),
};

export const rx_api = {
  list: () => invoke_command('kiwi_list'),
  listLimited: () => invoke_command('kiwi_list_limited'),
  info: (url: string) => invoke_command('kiwi_info', { url }),
  start: (params: Record<string, unknown>) => invoke_command('rx_start', { params }),
  command: (cmd: Record<string, unknown>) => invoke_command('rx_command', { cmd }),
  stop: () => invoke_command('rx_stop'),
};

export const heard_api = {
  list: (filter: HeardFilter) => invoke_command('list_heard', { filter }),
  count: (): Promise<number> => invoke_command('heard_count'),
  workedSets: () => invoke_command('worked_sets'),
  exportAdif: (path: string) => invoke_command('export_heard_adif', { path }),
};

export const sat_api = {
  now: (at: number | null = null, starlink = false) => invoke_command('sat_now', { at, starlink }),
  track: (norad: number, at: number | null = null) => invoke_command('sat_track', { norad, at }),
  passes: (norad: number, hours = 24, from: number | null = null) =>
    invoke_command('sat_passes', { norad, hours, from }),
  refresh: () => invoke_command('sat_refresh'),
  sky: (norad: number, from: number, to: number) => invoke_command('sat_sky', { norad, from, to }),
};

// The core answers this for commands whose side is still missing; background
// work treats it as "nothing to do" rather than as a fault worth showing.
export function is_not_built(err: unknown): boolean {
  return typeof err === 'string' && err.endsWith(' is not built yet');
}

export interface QsoFilter {
  search: string;
  band: string;
  mode: string;
  limit?: number;
  offset?: number;
}

export interface HeardFilter extends QsoFilter {
  limit: number;
}

export interface Qso {
  id?: number | null;
  qso_date: string;
  time_on: string;
  call: string;
  band?: string | null;
  freq?: number | null;
  mode?: string | null;
  submode?: string | null;
  rst_sent?: string | null;
  rst_rcvd?: string | null;
  name?: string | null;
  qth?: string | null;
  gridsquare?: string | null;
  comment?: string | null;
  country?: string | null;
  cqz?: number | null;
  ituz?: number | null;
  cont?: string | null;
  lat?: number | null;
  lon?: number | null;
  tx_pwr?: number | null;
  my_gridsquare?: string | null;
  station_callsign?: string | null;
  qsl_sent?: string | null;
  qsl_rcvd?: string | null;
  prop_mode?: string | null;
  /** The NOTES of an imported contact, sent only when it has them. */
  notes?: string | null;
  [extra: string]: unknown;
}
