// The settings dialog: a working copy of the settings edited section by
// section; Save stores what the user changed.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { core_api, rig_api } from '../api';
import { last_diag_sent, register_install } from '../tasks/checkin';
import { check_for_update } from '../tasks/updates';
import { Modal } from '../ui/Modal';
import { site_links } from '../site';
import { app_store, useApp } from '../store';
import { rig_config_from_settings, type Settings } from '../tables';
import { CloudSection, ServicesSection } from './CloudSections';
import { Check, Choice, Hint, Text } from './fields';
import {
  apply_probe, changed_settings, civ_text, is_valid_locator, plan_save, ppm_text, with_rig_name, with_rig_port,
} from './logic';
import { readable_error } from '../errors';
import { Icon } from '../ui/icons';
import { open_link } from '../links';

export const SECTIONS = ['station', 'cloud', 'services', 'alerts', 'receivers', 'rig', 'general', 'about'] as const;

const open_url = (url: string) => open_link(url);
const list_of = (v: unknown): any[] => (Array.isArray(v) ? v : []);

interface Devices {
  loaded: boolean;
  ports: { path: string; label: string }[];
  inputs: string[];
  outputs: string[];
  soundError: string; // why the sound devices could not be listed
}

interface RigSearch {
  running: boolean;
  status: string;
  choices: string[];
  filled: boolean;
}

async function load_devices(): Promise<Devices> {
  const [ports, inputs, outputs] = await Promise.allSettled([rig_api.ports(), rig_api.audioInputs(), rig_api.audioOutputs()]);
  const v = (r: PromiseSettledResult<unknown>) => (r.status === 'fulfilled' ? list_of(r.value) : []);
  const failed = [inputs, outputs].find((r): r is PromiseRejectedResult => r.status === 'rejected');
  return {
    loaded: true,
    ports: v(ports).map((p) => ({ path: String(p?.path ?? ''), label: String(p?.label ?? p?.path ?? '') })),
    inputs: v(inputs).map(String),
    outputs: v(outputs).map(String),
    soundError: failed ? String(failed.reason ?? '') : '',
  };
}

function SoundError({ error }: { error: string }) {
  const { t } = useTranslation();
  if (!error) return null;
  const text = error === 'sound device not available' ? t('settings.soundUnavailable') : t('settings.soundListFailed', { e: error });
  return <div className="error sound-error" role="alert">{text}</div>;
}

export function SettingsDialog() {
  const { t } = useTranslation();
  const wanted = useApp((s) => s.settingsSection);
  const base = useRef<Settings>(null as unknown as Settings);
  if (!base.current) {
    const s = app_store.getState().settings;
    base.current = { ...s, language: s.language || 'ru' };
  }
  const [w, setW] = useState<Settings>(() => ({ ...base.current }));
  const [section, setSection] = useState<string>(wanted || 'station');
  const [version, setVersion] = useState('');
  const [error, setError] = useState('');
  const [devices, setDevices] = useState<Devices>({ loaded: false, ports: [], inputs: [], outputs: [], soundError: '' });
  const [search, setSearch] = useState<RigSearch>({ running: false, status: '', choices: [], filled: false });

  useEffect(() => {
    if (wanted) setSection(wanted);
  }, [wanted]);
  useEffect(() => {
    core_api.appInfo().then((i) => setVersion(String(i?.version ?? '')), () => {});
  }, []);
  useEffect(() => {
    // General offers the speakers, Radio the radio's devices.
    if ((section === 'rig' || section === 'general') && !devices.loaded) void load_devices().then(setDevices);
  }, [section, devices.loaded]);

  const set = (k: string, v: string) => setW((old) => ({ ...old, [k]: v }));
  const close = () => app_store.getState().openSettings(false);
  // Escape closes like the Close button: the working copy is dropped.
  useEffect(() => {
    const esc = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      app_store.getState().openSettings(false);
    };
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, []);

  // Stores the keys of `map` that differ from what the dialog started with.
  const store = async (map: Settings) => {
    const changed = changed_settings(base.current, map);
    if (!Object.keys(changed).length) return;
    await app_store.getState().saveSettings(changed);
    base.current = { ...base.current, ...changed };
  };

  const save = async () => {
    const before = base.current;
    const plan = plan_save(before, w);
    if ('error' in plan) return setError(t('settings.invalidGrid'));
    try {
      if (Object.keys(plan.map).length) await app_store.getState().saveSettings(plan.map);
    } catch {
      return;
    }
    if (plan.map.site_share === '1' && before.site_share !== '1') void register_install();
    if (!plan.grid && plan.call && (w.qrz_user || w.hamqth_user)) {
      core_api.onlineLookup(plan.call).then(
        (r: any) => {
          const grid = String(r?.gridsquare ?? '').toUpperCase();
          if (grid && is_valid_locator(grid)) return app_store.getState().saveSettings({ my_grid: grid });
        },
      ).catch((e) => console.warn('locator lookup', e));
    }
    app_store.getState().showToast(t('settings.saved'));
    close();
  };

  const findRig = async () => {
    setSearch((s) => ({ ...s, running: true, status: t('settings.rigFinding') }));
    try {
      const answer: any = await rig_api.probe(rig_config_from_settings(w));
      const r = apply_probe(w, answer ?? {});
      setW(r.working);
      let status = t(r.status.key, r.status.values);
      if (r.status.others) status += ` ${t('settings.rigOthers', { list: r.status.others })}`;
      setSearch({ running: false, status, choices: r.choices, filled: true });
    } catch (e) {
      setSearch((s) => ({ ...s, running: false, status: t('settings.rigNotFound', { e: readable_error(e) }) }));
    }
  };

  const F = { w, set };
  const pane = () => {
    switch (section) {
      case 'station':
        return (
          <>
            <Text {...F} k="my_call" label={t('settings.callsign')} autoFocus />
            <Text {...F} k="my_grid" label={t('settings.grid')} placeholder="KO85TS" max={6} />
            <Text {...F} k="my_name" label={t('entry.name')} max={20} />
            <Hint>{t('settings.myNameHint')}</Hint>
            <Text {...F} k="my_qth" label={t('entry.qth')} max={30} />
          </>
        );
      case 'cloud':
        return <CloudSection w={w} base={base.current} set={set} store={store} setError={setError} />;
      case 'services':
        return <ServicesSection w={w} base={base.current} set={set} store={store} setError={setError} />;
      case 'alerts':
        return (
          <>
            <Check {...F} k="alert_me" label={t('settings.alert_me')} />
            <Check {...F} k="alert_new_country" label={t('settings.alert_new_country')} />
            <Check {...F} k="alert_new_grid" label={t('settings.alert_new_grid')} def={false} />
            <Check {...F} k="alert_cqdx" label={t('settings.alert_cqdx')} def={false} />
            <Check {...F} k="alert_pota" label={t('settings.alert_pota')} def={false} />
            <Check {...F} k="alert_sound" label={t('settings.alert_sound')} def={false} />
            <Text {...F} k="alert_calls" label={t('settings.alert_calls')} placeholder="DL*, JA*, VK*, ZL*" />
            <Text {...F} k="alert_text" label={t('settings.alert_text')} placeholder="POTA, DX" />
            <Hint>{t('settings.alertsHint')}</Hint>
            <h3><span className="sw wanted" /> {t('settings.hunting')}</h3>
            <Check {...F} k="hunt_country" label={t('settings.hunt_country')} />
            <Check {...F} k="hunt_cont" label={t('settings.hunt_cont')} />
            <Check {...F} k="hunt_grid" label={t('settings.hunt_grid')} def={false} />
            <Hint>{t('settings.huntingHint')}</Hint>
          </>
        );
      case 'receivers':
        return (
          <>
            <Check {...F} k="rx_show_limited" label={t('settings.showLimited')} onlyOne />
            <Hint>{t('settings.showLimitedHint')}</Hint>
          </>
        );
      case 'rig':
        return <RigSection w={w} set={set} setW={setW} devices={devices} search={search} setSearch={setSearch}
          refresh={() => void load_devices().then(setDevices)} findRig={() => void findRig()} />;
      case 'general':
        return (
          <>
            <Choice {...F} k="language" label={t('settings.language')} options={[['ru', 'Русский'], ['en', 'English']]} />
            <Choice
              {...F} k="audio_out" label={t('settings.audioOut')}
              options={[['', t('settings.audioOutDefault')], ...devices.outputs.map((o) => [o, o] as [string, string])]}
              onChange={(v) => {
                set('audio_out', v);
                rig_api.audioOutputSet(v).catch(() => {});
              }}
            />
            <Hint>{t('settings.audioOutHint')}</Hint>
            <SoundError error={devices.soundError} />
            <Choice {...F} k="spot_ttl_min" label={t('settings.spotTtl')} def="2"
              options={['2', '5', '10', '15'].map((m) => [m, `${m} ${t('settings.min')}`])} />
            <Hint>{t('settings.spotTtlHint')}</Hint>
            <Check {...F} k="auto_update" label={t('settings.autoUpdate')} />
            <Hint>{t('settings.autoUpdateHint')}</Hint>
            <Check {...F} k="site_share" label={t('settings.siteShare')} onlyOne />
            <Hint>{t('settings.siteShareHint')}</Hint>
            <Check {...F} k="log_prompt" label={t('settings.logPrompt')} />
            <Hint>{t('settings.logPromptHint')}</Hint>
            <div className="row">
              <span>{t('settings.version')} {version}</span>
              <button type="button" name="check-update" onClick={() => void check_for_update(true)}>
                {t('settings.checkUpdate')}
              </button>
            </div>
            {last_diag_sent && (
              <div className="diag-last">
                <div className="label">{t('settings.diagLast')}</div>
                <pre className="mono">{last_diag_sent}</pre>
              </div>
            )}
          </>
        );
      default:
        return <About version={version} />;
    }
  };

  return (
    <Modal onBackdrop={close} className="settings" label={t('settings.title')}>
      <div className="settings-body">
        <nav className="settings-nav">
          {SECTIONS.map((s) => (
            <button key={s} type="button" data-section={s} className={s === section ? 'on' : ''} onClick={() => setSection(s)}>
              <Icon name={s} /> {t(`settings.${s}`)}
            </button>
          ))}
        </nav>
        <div className="settings-pane" key={section} data-pane={section}>{pane()}</div>
      </div>
      <div className="modal-footer">
        {error && <div className="error">{error}</div>}
        <button type="button" onClick={close}>{t('settings.close')}</button>
        <button type="button" className="primary" name="save" onClick={() => void save()}>{t('settings.save')}</button>
      </div>
    </Modal>
  );
}

function RigSection({
  w, set, setW, devices, search, setSearch, refresh, findRig,
}: {
  w: Settings; set: (k: string, v: string) => void; setW: (f: (w: Settings) => Settings) => void; devices: Devices;
  search: RigSearch; setSearch: (f: (s: RigSearch) => RigSearch) => void; refresh: () => void; findRig: () => void;
}) {
  const { t } = useTranslation();
  const F = { w, set };
  const protocol = w.rig_protocol || 'auto';
  const status = search.status || (w.rig_name ? `${t('settings.rigLast')}: ${w.rig_name}` : '');
  const onPort = (v: string) => {
    let filled = search.filled;
    setW((old) => {
      const r = with_rig_port(old, v, search.filled);
      filled = r.filled;
      return r.working;
    });
    setSearch((s) => ({ ...s, filled }));
  };
  return (
    <>
      <Hint>{t('settings.rigHint')}</Hint>
      <Choice {...F} k="rig_protocol" label={t('settings.rigProtocol')} def="auto" options={[
        ['auto', t('settings.rigAuto')], ['icom', 'Icom (CI-V)'], ['kenwood', 'Kenwood, Elecraft'],
        ['yaesu', 'Yaesu: FT-991, FTDX, FT-710, FT-891'], ['yaesu_old', 'Yaesu: FT-817, FT-857, FT-897'],
        ['yaesu_vintage', 'Yaesu: FT-1000MP, FT-920, FT-990, FT-890, FT-100, FT-747, FT-757'], ['rigctld', 'Hamlib rigctld'],
      ]} />
      {protocol === 'rigctld' ? (
        <Text {...F} k="rig_host" label={t('settings.rigHost')} placeholder="127.0.0.1:4532" />
      ) : (
        <>
          <label className="field">
            <span className="label">
              {t('settings.rigPort')}{' '}
              <button type="button" className="link" title={t('settings.rigRefresh')} onClick={refresh}>↻</button>
            </span>
            <input name="rig_port" list="rig-ports" value={w.rig_port ?? ''}
              placeholder={devices.ports.length ? t('settings.rigAnyPort') : t('settings.rigNoPorts')}
              onChange={(e) => onPort(e.target.value)} />
            <datalist id="rig-ports">
              {devices.ports.map((p) => <option key={p.path} value={p.path}>{p.label}</option>)}
            </datalist>
          </label>
          <Choice {...F} k="rig_baud" label={t('settings.rigBaud')} def="0" options={[
            ['0', t('settings.rigBaudAuto')], ...['4800', '9600', '19200', '38400', '57600', '115200'].map((b) => [b, b] as [string, string]),
          ]} />
        </>
      )}
      {(protocol === 'icom' || protocol === 'auto') && (
        <Text {...F} k="rig_civ" label={t('settings.rigCiv')} placeholder={t('settings.rigCivHint')} filter={civ_text} />
      )}
      <datalist id="rig-inputs">{devices.inputs.map((n) => <option key={n} value={n} />)}</datalist>
      <datalist id="rig-outputs">{devices.outputs.map((n) => <option key={n} value={n} />)}</datalist>
      <SoundError error={devices.soundError} />
      <Text {...F} k="rig_audio_in" label={t('settings.rigAudio')} list="rig-inputs" placeholder={t('settings.rigAudioDefault')} />
      <Hint>{t('settings.rigAudioHint')}</Hint>
      <Text {...F} k="voice_mic" label={t('settings.voiceMic')} list="rig-inputs" placeholder={t('settings.voiceMicDefault')} />
      <label className="field">
        <span className="label">{t('settings.rigNameLabel')}</span>
        <input name="rig_name" value={w.rig_name ?? ''} placeholder={t('settings.rigNamePh')}
          onChange={(e) => setW((old) => with_rig_name(old, e.target.value))} />
      </label>
      <Hint>{t('settings.rigNameHint')}</Hint>
      {search.choices.length > 0 && (
        <Choice {...F} k="rig_name" label={t('settings.rigWhich')}
          def={search.choices.includes(w.rig_name ?? '') ? w.rig_name : search.choices[0]}
          options={search.choices.map((c) => [c, c])} />
      )}
      <Choice {...F} k="rig_ptt" label={t('settings.rigPtt')} def="cat" options={[
        ['cat', t('settings.rigPttCat')], ['rts', t('settings.rigPttRts')], ['dtr', t('settings.rigPttDtr')], ['vox', t('settings.rigPttVox')],
      ]} />
      <Text {...F} k="rig_audio_out" label={t('settings.rigAudioOut')} list="rig-outputs" placeholder={t('settings.rigAudioOutDefault')} />
      <label className="field">
        <span className="label">{t('settings.rigTxLevel')}: {w.rig_tx_level || '50'} %</span>
        <input type="range" name="rig_tx_level" min={5} max={100} step={5} value={Number(w.rig_tx_level || 50)}
          onChange={(e) => set('rig_tx_level', e.target.value)} />
      </label>
      <Hint>{t('settings.rigTxHint')}</Hint>
      <div className="row">
        <button type="button" name="rig-find" disabled={search.running} onClick={findRig}>
          {search.running ? t('settings.rigFinding') : t('settings.rigFind')}
        </button>
        {status && <span className="rig-status">{status}</span>}
      </div>
      <h3>{t('settings.sdr')}</h3>
      <Hint>{t('settings.sdrHint')}</Hint>
      <Hint>{t('settings.sdrWindowsHint')}</Hint>
      <Text {...F} k="sdr_host" label={t('settings.sdrHost')} placeholder={t('settings.sdrHostUsb')} />
      <Text {...F} k="sdr_gain" label={t('settings.sdrGain')} placeholder="auto" />
      <Text {...F} k="sdr_ppm" label={t('settings.sdrPpm')} placeholder="0" filter={ppm_text} />
      <Check {...F} k="sdr_bias" label={t('settings.sdrBias')} def={false} />
    </>
  );
}

const LIBS: [string, string[]][] = [
  ['settings.aboutLibsUi', ['React', 'MapLibre GL', 'Zustand', 'i18next', 'flag-icons', 'Inter', 'JetBrains Mono']],
  ['settings.aboutLibsRadio', ['ft8_lib', 'KISS FFT', 'lamejs', 'rtl-sdr', 'PortAudio']],
  ['settings.aboutLibsNet', ['WebKitGTK', 'GTK', 'libcurl', 'OpenSSL', 'WebSocket', 'nlohmann/json', 'SQLite']],
  ['settings.aboutLibsData', ['Natural Earth', 'GeoNames', 'cty.dat', 'Hamlib']],
];

function About({ version }: { version: string }) {
  const { t } = useTranslation();
  return (
    <div className="about settings-about">
      <img src="/brand-mark.svg" alt="" className="about-mark" />
      <h3>Kestrelon</h3>
      <div>{t('settings.aboutVersion')} {version}</div>
      <Hint>{t('settings.aboutTagline')}</Hint>
      <div className="about-dev">
        {t('settings.developer')}:{' '}
        <a href="https://www.qrz.com/db/R2KST" onClick={(e) => (e.preventDefault(), open_url('https://www.qrz.com/db/R2KST'))}>Kestrelon team, R2KST</a>
      </div>
      <div className="row">
        <button type="button" onClick={() => open_url(site_links.home())}>{t('settings.aboutVisit')}</button>
        <button type="button" onClick={() => open_url(site_links.terms())}>{t('settings.terms')}</button>
        <button type="button" onClick={() => open_url(site_links.privacy())}>{t('settings.privacy')}</button>
      </div>
      <Hint>{t('settings.legalNote')}</Hint>
      <h4>{t('settings.libs')}</h4>
      {LIBS.map(([key, chips]) => (
        <div key={key} className="about-libs">
          <div className="label">{t(key)}</div>
          <div className="chips">{chips.map((c) => <span key={c} className="chip">{c}</span>)}</div>
        </div>
      ))}
    </div>
  );
}
