import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn((..._a: unknown[]) => Promise.resolve(null));
vi.mock('./core_bridge', () => ({ invoke_command: (...a: unknown[]) => invoke(...a) }));

const api = await import('./api');

beforeEach(() => invoke.mockClear());

describe('wrappers send exactly their argument keys', () => {
  it.each([
    ['callInfo with a grid', () => api.core_api.callInfo('R2ABC', 'KO85'), 'call_info', { call: 'R2ABC', myGrid: 'KO85' }],
    ['callInfo without a grid', () => api.core_api.callInfo('R2ABC', ''), 'call_info', { call: 'R2ABC', myGrid: null }],
    ['geocode without a region', () => api.core_api.geocode('Tula', 'ru', ''), 'geocode', { text: 'Tula', cc: 'ru', admin1: null }],
    ['geocode with a region', () => api.core_api.geocode('Paris', 'us', 'TX'), 'geocode', { text: 'Paris', cc: 'us', admin1: 'TX' }],
    ['saveSettings', () => api.core_api.saveSettings({ a: '1' }), 'save_settings', { settings: { a: '1' } }],
    ['listQsos', () => api.core_api.listQsos({ search: 'R', band: '', mode: '' }), 'list_qsos', { filter: { search: 'R', band: '', mode: '' } }],
    ['deleteQso', () => api.core_api.deleteQso(7), 'delete_qso', { id: 7 }],
    ['qsl sync without a date', () => api.qsl_api.sync('lotw', 'u', 'p', ''), 'qsl_sync', { service: 'lotw', login: 'u', password: 'p', since: null }],
    ['site get', () => api.site_api.get('/api/v1/dx?since=0'), 'site_get', { path: '/api/v1/dx?since=0' }],
    ['cloud link', () => api.cloud_api.link('CODE'), 'cloud_link', { code: 'CODE' }],
    ['logup run', () => api.logup_api.run('qrz'), 'logup_run', { service: 'qrz' }],
    ['audio output', () => api.rig_api.audioOutputSet('Speakers'), 'audio_output_set', { name: 'Speakers' }],
    ['kiwi info', () => api.rx_api.info('host:8073'), 'kiwi_info', { url: 'host:8073' }],
    ['rx command', () => api.rx_api.command({ tx_stop: null }), 'rx_command', { cmd: { tx_stop: null } }],
    ['heard list', () => api.heard_api.list({ search: '', band: '', mode: '', limit: 2000 }), 'list_heard', { filter: { search: '', band: '', mode: '', limit: 2000 } }],
    ['heard export', () => api.heard_api.exportAdif('/tmp/a.adi'), 'export_heard_adif', { path: '/tmp/a.adi' }],
    ['sat now defaults', () => api.sat_api.now(), 'sat_now', { at: null, starlink: false }],
    ['sat track default', () => api.sat_api.track(25544), 'sat_track', { norad: 25544, at: null }],
    ['sat passes defaults', () => api.sat_api.passes(25544), 'sat_passes', { norad: 25544, hours: 24, from: null }],
    ['sat sky', () => api.sat_api.sky(25544, 1, 2), 'sat_sky', { norad: 25544, from: 1, to: 2 }],
  ] as const)('%s', async (_, call, cmd, args) => {
    await (call as () => Promise<unknown>)();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0][0]).toBe(cmd);
    expect(invoke.mock.calls[0][1]).toStrictEqual(args);
  });

  it.each([
    ['getSettings', () => api.core_api.getSettings(), 'get_settings'],
    ['heard count', () => api.heard_api.count(), 'heard_count'],
    ['pota', () => api.pota_api.spots(), 'pota_spots'],
    ['sat refresh', () => api.sat_api.refresh(), 'sat_refresh'],
  ] as const)('%s sends no arguments', async (_, call, cmd) => {
    await (call as () => Promise<unknown>)();
    expect(invoke.mock.calls[0]).toEqual([cmd]);
  });
});

it.each([
  ['rx_status is not built yet', true],
  ['add_qso is not built yet', true],
  ['receiver is not running', false],
  [new Error('x is not built yet'), false],
])('is_not_built(%s) = %s', (err, want) => expect(api.is_not_built(err)).toBe(want));
