// @vitest-environment jsdom
// 200 decodes of one slot into a shown decode list: the store update alone
// beside the update with the list rendering it (run by bench/decode_list_bench.sh).
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { bench, describe, vi } from 'vitest';

vi.mock('../../core_bridge', () => ({
  invoke_command: () => Promise.resolve(null),
  listen_event: () => Promise.resolve(async () => {}),
  save_file_dialog: () => Promise.resolve(null),
  desktop_dir: () => Promise.resolve(''),
}));

import { empty_worked } from '../../alerts';
import { app_store } from '../../store';
import { DecodeList } from './DecodePanels';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let slot = 0;
const slot_of = () => {
  slot++;
  const utc = String(120000 + (slot % 60)).padStart(6, '0');
  return Array.from({ length: 200 }, (_, i) => ({
    slot_utc: utc, time_ms: slot * 15000, snr: (i % 40) - 25, dt: 0.1, freq: 200 + i * 12, dial_khz: 14074,
    text: i % 3 === 0 ? `CQ K${i}AB FN42` : `DL2XYZ K${i}AB -${String(i % 20).padStart(2, '0')}`,
    call: `K${i}AB`, to: i % 3 === 0 ? '' : 'DL2XYZ', grid: i % 3 === 0 ? 'FN42' : undefined,
  }));
};
const spots = Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`K${i}AB`, { entity: 'United States', grid: 'FN42' }]));
const reset = () =>
  app_store.setState({
    settings: { my_call: 'DL2XYZ', my_grid: 'JO62' }, rxDecodes: [], spots, worked: empty_worked(), watchCall: null,
  } as any);

// The store's own path for each decode: duplicate test, then newest first, 200 kept.
const add_slot = () => {
  for (const d of slot_of()) {
    const s = app_store.getState();
    if (s.rxDecodes.some((x) => x.slot_utc === d.slot_utc && x.text === d.text)) continue;
    app_store.setState({ rxDecodes: [d, ...s.rxDecodes].slice(0, 200) });
  }
};

describe('200 decodes a slot', () => {
  bench('store update alone', () => add_slot(), { setup: reset, iterations: 30 });

  const host = document.createElement('div');
  const root = createRoot(host);
  bench(
    'store update with the decode list shown',
    () => {
      act(() => add_slot());
    },
    {
      setup: () => {
        reset();
        act(() => root.render(<DecodeList canTxDigital />));
      },
      iterations: 30,
    },
  );
});
