// The object through which the phone link drives the receiver.
import { invoke_command } from '../core_bridge';
import { app_store } from '../store';
import { receivers } from './receivers/list';
import { listen, rig_present, stop_listening, use_my_device, use_online_band, use_online_sdr } from './session/actions';
import { radio_store } from './session/store';
import { host_key, is_own_source } from './session/tuning';

type Rec = Record<string, any>;

/** What the phone is told about the current source. */
export function current_source(): { kind: string; name: string; host: string } {
  const { source, rxInfo } = radio_store.getState();
  const s = app_store.getState();
  if (source === 'air:') return { kind: 'air', name: '', host: '' };
  if (is_own_source(source)) {
    return { kind: 'mine', name: String(s.rxStatus?.rig_name || s.settings.rig_name || ''), host: '' };
  }
  let name = source;
  if (rxInfo?.name) {
    name = rxInfo.loc && !rxInfo.name.includes(rxInfo.loc) ? `${rxInfo.name}, ${rxInfo.loc}` : rxInfo.name;
  }
  return { kind: 'online', name, host: source };
}

export function push_source(): void {
  invoke_command('remote_push', { ev: 'src', data: current_source() }).catch(() => {});
}

export function build_remote_api(): Rec {
  return {
    start: () => listen(),
    stop: () => stop_listening(),
    async source(kind: string, host: string) {
      if (kind === 'mine') return use_my_device();
      if (kind === 'air') return use_online_band();
      const list = await receivers.load();
      const want = host_key(host);
      const hit = list.find((e) => host_key(String(e.url ?? '')) === want);
      if (!hit) return;
      await receivers.pick(hit);
      if (!app_store.getState().rxStatus?.running) await listen();
    },
    current: () => current_source(),
    async autoSource() {
      if (app_store.getState().rxStatus?.running) return;
      const present = await rig_present();
      const own = ['rig:', 'sdr:'].includes(radio_store.getState().source);
      if (present && !own) await use_my_device();
      else if (!present && own) await use_online_sdr();
    },
    async receivers() {
      const list = await receivers.load();
      return list.map((e) => ({ url: e.url, name: e.name, loc: e.loc, iso: e.iso, users: e.users, users_max: e.users_max, bands: e.bands }));
    },
  };
}
