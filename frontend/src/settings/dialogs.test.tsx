// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

import { test_page } from '../test/dom';

const MASK = '••••••••';

async function mount(which: 'settings' | 'setup' | 'site', settings: Record<string, string>) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    save_settings: () => null,
    app_info: () => ({ version: '1.2.0 (2026-05-01)', app_version: '1.2.0', build: 'b1' }),
    rig_ports: () => [{ path: '/dev/ttyUSB0', label: 'CP2102' }],
    rig_audio_inputs: () => ['USB Audio'],
    rig_audio_outputs: () => ['Speakers'],
    site_post: () => ({ token: 'tok' }),
    ...core.answers,
  };
  const { app_store } = await import('../store');
  (await import('../i18n')).change_language('en');
  app_store.setState({ settings: { language: 'en', ...settings } });
  const site = await import('../shell/SiteDialogs');
  const Site = () => (
    <>
      <site.ServerMessageDialog />
      <site.UpdateDialog />
    </>
  );
  const C = which === 'settings' ? (await import('./SettingsDialog')).SettingsDialog
    : which === 'setup' ? (await import('./SetupWizard')).SetupWizard : Site;
  await page.render(<C />);
  await act(async () => {});
  return app_store;
}

afterEach(async () => {
  core.answers = {};
  vi.unstubAllGlobals();
});
const page = test_page();

const q = <T extends HTMLElement = HTMLElement>(sel: string) => page.host.querySelector(sel) as T | null;
const click = async (el: Element | null) => {
  expect(el).not.toBeNull();
  await act(async () => (el as HTMLElement).click());
  await act(async () => {});
};
const type = async (sel: string, value: string) => {
  const el = q<HTMLInputElement>(sel)!;
  expect(el, sel).not.toBeNull();
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  await act(async () => {
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const saves = () => core.calls.filter((c) => c.name === 'save_settings').map((c) => c.args.settings);
const section = (s: string) => click(q(`.settings-nav [data-section=${s}]`));
const button = (text: string) => [...page.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) ?? null;
const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

describe('settings dialog', () => {
  it('Save sends only what was edited; keys written meanwhile survive', async () => {
    const store = await mount('settings', { my_call: 'R2ABC', my_grid: 'KO85TS', cloud_last: 'old' });
    await click(q('button[name=save]'));
    expect(saves()).toEqual([]); // nothing edited, nothing sent
    expect(store.getState().settingsOpen).toBe(false);
  });

  it('a key changed elsewhere while open is not overwritten, and the locator is normalized', async () => {
    const store = await mount('settings', { my_call: 'R2ABC', my_grid: 'KO85TS', cloud_last: 'old' });
    // The cloud scheduler reports while the dialog is open.
    await act(async () => store.setState((s) => ({ settings: { ...s.settings, cloud_last: 'new' } })));
    await type('input[name=my_grid]', 'ко50ав');
    await click(q('button[name=save]'));
    expect(saves()).toEqual([{ my_grid: 'KO50AB' }]);
    expect(store.getState().settings.cloud_last).toBe('new');
  });

  it('Escape closes like Close: nothing edited is sent', async () => {
    const store = await mount('settings', { my_call: 'R2ABC' });
    await type('input[name=my_grid]', 'KO85TS');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(store.getState().settingsOpen).toBe(false);
    expect(saves()).toEqual([]);
  });

  it('an invalid locator keeps the dialog open with the error', async () => {
    const store = await mount('settings', { my_call: 'R2ABC' });
    store.getState().openSettings(true);
    await type('input[name=my_grid]', 'ко50аб');
    await click(q('button[name=save]'));
    expect(q('.modal-footer .error')?.textContent).toBe('Not a valid locator');
    expect(saves()).toEqual([]);
    expect(store.getState().settingsOpen).toBe(true);
  });

  it('a stored secret shows as an empty field marked saved; only a typed one is sent', async () => {
    const store = await mount('settings', { qrz_user: 'me', qrz_pass: MASK, hamqth_pass: '' });
    await section('services');
    const pass = q<HTMLInputElement>('input[name=qrz_pass]')!;
    expect(pass.type).toBe('password');
    expect(pass.value).toBe('');
    expect(pass.placeholder).toBe('saved');
    expect(q<HTMLInputElement>('input[name=hamqth_pass]')!.placeholder).toBe('');
    await type('input[name=hamqth_pass]', 'typed-pw');
    await type('input[name=qrz_pass]', 'x');
    await type('input[name=qrz_pass]', ''); // typed and erased: the stored one stays
    await click(q('button[name=save]'));
    expect(saves()).toEqual([{ hamqth_pass: 'typed-pw' }]);
    expect(JSON.stringify(store.getState().settings)).not.toContain('typed-pw');
  });

  it('a stored secret can be erased; a typed one replaces the erasure', async () => {
    await mount('settings', { qrz_user: 'me', qrz_pass: MASK, hamqth_pass: MASK, lotw_cert_pass: '' });
    await section('services');
    expect(q('button[name=erase-lotw_cert_pass]')).toBeNull(); // nothing stored, nothing to erase
    await click(q('button[name=erase-qrz_pass]'));
    expect(q('button[name=erase-qrz_pass]')).toBeNull();
    expect(q<HTMLInputElement>('input[name=qrz_pass]')!.placeholder).toBe('Erased when you press Save');
    await click(q('button[name=erase-hamqth_pass]'));
    await type('input[name=hamqth_pass]', 'new-pw');
    await click(q('button[name=save]'));
    expect(saves()).toEqual([{ qrz_pass: '', hamqth_pass: 'new-pw' }]);
  });

  it('"Share my spots" follows "Share with the site" and cannot be on without it', async () => {
    await mount('settings', { my_call: 'R2ABC', site_share: '0' });
    await section('services');
    const spots = () => q<HTMLInputElement>('input[name=dx_share]')!;
    expect(spots().checked).toBe(false);
    expect(spots().disabled).toBe(true);
    expect(page.host.textContent).toContain('Spots go out only while General');
    await section('general');
    expect(q<HTMLInputElement>('input[name=site_share]')!.checked).toBe(false);
    await click(q('input[name=site_share]'));
    await section('services');
    expect(spots().disabled).toBe(false);
    expect(spots().checked).toBe(true); // dx_share missing: on, now that sharing is
    await click(spots());
    await click(q('button[name=save]'));
    expect(saves()[0]).toEqual({ site_share: '1', dx_share: '0' });
  });

  it('a fresh install shows sharing and cloud copies off', async () => {
    await mount('settings', { my_call: 'R2ABC', setup_done: '1' });
    await section('general');
    expect(q<HTMLInputElement>('input[name=site_share]')!.checked).toBe(false);
    await section('cloud');
    expect(q<HTMLInputElement>('input[name=cloud_on]')!.checked).toBe(false);
  });

  it('the cloud section reads a stored recovery code and asks for none before the first copy', async () => {
    core.answers.cloud_code = () => 'AAAAABBBBBCCCCCDDDDDEEEEE';
    core.answers.cloud_backup_now = () => ({ code: 'AAAAABBBBBCCCCCDDDDDEEEEE', at: '2026-05-01 12:00', qsos: 3 });
    await mount('settings', { site_token: MASK });
    await section('cloud');
    expect(core.calls.filter((c) => c.name === 'cloud_code')).toEqual([]);
    expect(q('.cloud-code')).toBeNull();
    // One copy when asked: automatic copies stay off.
    await click(button('Copy now'));
    expect(saves()[0]).toEqual({ cloud_on: '0', cloud_sched: 'auto' });
    expect(q('.cloud-code')!.textContent).toBe('AAAAABBBBBCCCCCDDDDDEEEEE');
    await page.unmount();
    await mount('settings', { site_token: MASK, cloud_code: MASK, cloud_on: '1' });
    await section('cloud');
    expect(core.calls.filter((c) => c.name === 'cloud_code')).toHaveLength(1);
    expect(q('.cloud-code')!.textContent).toBe('AAAAABBBBBCCCCCDDDDDEEEEE');
    await click(q('button[name=save]'));
    expect(saves()).toEqual([]); // the mask is never sent back
  });

  it('a cloud copy before the registration tries it first, and offline names the real cause', async () => {
    core.answers.site_post = () => {
      throw 'Could not resolve host: kestrelon.brisvan.host';
    };
    core.answers.cloud_backup_now = () => {
      throw 'the program is not registered on the Kestrelon site (the first-run setup)';
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount('settings', { my_call: 'R2ABC', site_share: '1', install_id: 'i1', setup_done: '1' });
    await section('cloud');
    await click(button('Copy now'));
    await wait(0);
    expect(core.calls.filter((c) => c.name === 'site_post')).toHaveLength(1);
    expect(page.host.textContent).toContain('No internet connection: the cloud copy needs the site, and the program registers there by itself once it is online');
    expect(page.host.textContent).not.toContain('first-run setup');
  });

  it('the device lists load when the general or rig section is first shown; a new port after a search resets it', async () => {
    core.answers.rig_probe = () => ({
      protocol: 'icom', port: '/dev/ttyUSB0', baud: 19200, civ: 0x94, name: 'IC-7300', freq_hz: 7074000, mode: 'USB',
    });
    await mount('settings', {});
    expect(core.calls.some((c) => c.name === 'rig_ports')).toBe(false);
    await section('general');
    // The speakers are offered where they are chosen, not only after a visit to the rig section.
    expect([...page.host.querySelectorAll('select[name=audio_out] option')].map((o) => o.textContent)).toEqual(['system default', 'Speakers']);
    await section('rig');
    expect(core.calls.filter((c) => c.name === 'rig_ports')).toHaveLength(1);
    expect(q('.sound-error')).toBeNull();
    expect(q<HTMLInputElement>('input[name=rig_port]')!.placeholder).toBe('any port');
    await click(q('button[name=rig-find]'));
    expect(q('.rig-status')?.textContent).toBe('Found: IC-7300 on /dev/ttyUSB0, 7.074 MHz, USB. Press Save.');
    expect(q<HTMLSelectElement>('select[name=rig_protocol]')!.value).toBe('icom');
    expect(q<HTMLInputElement>('input[name=rig_civ]')!.value).toBe('94');
    await type('input[name=rig_port]', '/dev/ttyUSB1');
    expect(q<HTMLSelectElement>('select[name=rig_protocol]')!.value).toBe('auto');
    expect(q<HTMLInputElement>('input[name=rig_civ]')!.value).toBe('');
    await section('general');
    expect([...page.host.querySelectorAll('select[name=audio_out] option')].map((o) => o.textContent)).toEqual(['system default', 'Speakers']);
    await act(async () => {
      const sel = q<HTMLSelectElement>('select[name=audio_out]')!;
      sel.value = 'Speakers';
      sel.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(core.calls.filter((c) => c.name === 'audio_output_set').map((c) => c.args)).toEqual([{ name: 'Speakers' }]);
  });

  it('sound devices that do not answer are said in a sentence where they are chosen', async () => {
    core.answers.rig_audio_inputs = () => {
      throw 'sound device not available';
    };
    await mount('settings', {});
    await section('rig');
    expect(q('.sound-error')?.textContent).toBe(
      'The sound devices are not available: the sound system did not answer in time. Unplug and plug in the device, or restart the sound server, then open this page again.',
    );
    await section('general');
    expect(q('.sound-error')).not.toBeNull();
    const i18n = await import('../i18n');
    await act(async () => i18n.change_language('ru'));
    expect(q('.sound-error')?.textContent).toMatch(/^Звуковые устройства недоступны/);
    core.answers.rig_audio_inputs = () => {
      throw 'ALSA: busy';
    };
    await section('rig');
    await click([...page.host.querySelectorAll('button.link')].find((b) => b.textContent === '↻') ?? null);
    expect(q('.sound-error')?.textContent).toBe('Не удалось получить список звуковых устройств: ALSA: busy');
  });

  it('turning site sharing back on registers', async () => {
    await mount('settings', { my_call: 'R2ABC', site_share: '0', install_id: 'i1' });
    await section('general');
    await click(q('input[name=site_share]'));
    await click(q('button[name=save]'));
    await wait(0);
    expect(saves()[0]).toEqual({ site_share: '1' });
    expect(core.calls.filter((c) => c.name === 'site_post').map((c) => c.args.path)).toEqual(['/api/v1/app/register']);
  });

  it('QSL download with a stored password sends it empty, and sets the date after success', async () => {
    core.answers.qsl_sync = () => ({ records: 3, confirmed: 2, unmatched: 1 });
    await mount('settings', { lotw_user: 'R2ABC', lotw_pass: MASK });
    await section('services');
    await click(q('button[name=qsl-lotw]'));
    expect(core.calls.find((c) => c.name === 'qsl_sync')!.args).toEqual({
      service: 'lotw', login: 'R2ABC', password: '', since: null,
    });
    const today = new Date().toISOString().slice(0, 10);
    expect(q<HTMLInputElement>('input[name=qsl_since]')!.value).toBe(today);
    await click(q('button[name=qsl-eqsl]'));
    expect(q('.modal-footer .error')?.textContent).toBe('Enter the login and password first');
  });

  it('an upload button is off while its switch is off, and a refusal is a toast', async () => {
    core.answers.logup_pending = () => ({ qrz: 4, clublog: 0 });
    core.answers.logup_run = () => {
      throw 'an upload is running already';
    };
    const store = await mount('settings', { clublog_on: '1' });
    await section('services');
    const qrz = q<HTMLButtonElement>('button[name=upload-qrz]')!;
    expect(qrz.disabled).toBe(true);
    expect(qrz.textContent).toBe('Upload all (4)');
    await click(q('button[name=upload-clublog]'));
    expect(store.getState().toast).toBe('an upload is running already');
  });

  it('an upload that failed says why in a sentence of the page\'s language', async () => {
    const store = await mount('settings', { qrzlog_on: '1', lotw_on: '1' });
    await section('services');
    await act(async () => store.setState({ logupState: {
      qrz: { running: false, error: 'Could not resolve host: logbook.qrz.com', sent: 0, pending: 3 },
      lotw: { running: false, error: 'TQSL 255: 17:50:41: Error: Unable to initialize GTK+, is DISPLAY set properly?', sent: 0, pending: 3 },
    } }));
    const status = (s: string) => q(`.upload-block[data-service=${s}] .upload-status`)!;
    expect(status('qrz').textContent).toBe('Error: No internet connection: logbook.qrz.com cannot be found');
    expect(status('qrz').classList.contains('error')).toBe(true);
    expect(status('lotw').textContent).toBe('Error: TQSL cannot start here: it needs a graphical desktop session');
    await act(async () => (await import('../i18n')).change_language('ru'));
    expect(status('qrz').textContent).toBe('Ошибка: Нет подключения к интернету: logbook.qrz.com не найден');
  });

  it('the cloud join button needs 25 letters and digits', async () => {
    await mount('settings', { cloud_code: 'AAAAA-BBBBB-CCCCC-DDDDD-EEEEE' });
    await section('cloud');
    await type('input[name=cloud_join]', 'ABCDE-FGHIJ-KLMNO-PQRST-UVWX');
    expect(button('Join')!.hasAttribute('disabled')).toBe(true);
    await type('input[name=cloud_join]', 'ABCDE-FGHIJ-KLMNO-PQRST-UVWX9');
    expect(button('Join')!.hasAttribute('disabled')).toBe(false);
  });
});

describe('first-run setup', () => {
  const walkToEnd = async () => {
    await type('input[name=call]', 'r2abc');
    await wait(300);
    await click(q('button[name=next]'));
    await click(button('Skip'));
    await click(button('Skip'));
    expect(q('[data-step="4"]')).not.toBeNull();
  };
  const registrations = () => core.calls.filter((c) => c.name === 'site_post');

  it('an unticked start finishes without sharing and sends nothing to the site', async () => {
    core.answers.call_info = () => ({ cty: { entity: 'European Russia' } });
    const store = await mount('setup', {});
    await walkToEnd();
    expect(saves()).toContainEqual({ my_call: 'R2ABC', swl: '0' });
    expect(q<HTMLInputElement>('input[name=agree]')!.checked).toBe(false);
    await click(q('button[name=start]'));
    await wait(0);
    expect(saves().at(-1)).toEqual({ setup_done: '1', site_share: '0' });
    expect(registrations()).toEqual([]);
    expect(store.getState().setupOpen).toBe(false);
  });

  it('a ticked start shares and registers at once', async () => {
    core.answers.call_info = () => ({ cty: null });
    await mount('setup', { install_id: 'i1' });
    await walkToEnd();
    await click(q('input[name=agree]'));
    await click(q('button[name=start]'));
    await wait(0);
    expect(saves()).toContainEqual({ setup_done: '1', site_share: '1' });
    expect(registrations().map((c) => c.args.body.callsign)).toEqual(['R2ABC']);
  });

  it('offline, a ticked start says in one sentence that registration needs the internet', async () => {
    core.answers.call_info = () => ({ cty: null });
    core.answers.site_post = () => {
      throw 'Could not resolve host: kestrelon.brisvan.host';
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = await mount('setup', { install_id: 'i1' });
    await walkToEnd();
    await click(q('input[name=agree]'));
    await click(q('button[name=start]'));
    await wait(0);
    expect(registrations()).toHaveLength(1);
    expect(store.getState().toast).toBe('Registration on the site needs the internet: the program will try again by itself once it is online');
    expect(store.getState().settings.site_share).toBe('1');
  });

  it('opened again with sharing on, shows "I accept" ticked and Start keeps sharing on', async () => {
    core.answers.call_info = () => ({ cty: null });
    await mount('setup', { install_id: 'i1', my_call: 'R2ABC', setup_done: '1', site_share: '1', site_token: 'tok' });
    await walkToEnd();
    expect(q<HTMLInputElement>('input[name=agree]')!.checked).toBe(true);
    await click(q('button[name=start]'));
    await wait(0);
    expect(saves()).toContainEqual({ setup_done: '1', site_share: '1' });
    expect(saves().some((m) => m.site_share === '0')).toBe(false);
  });

  it('an implausible call keeps Next off; a listener may go on without one', async () => {
    core.answers.call_info = () => ({ cty: null });
    await mount('setup', {});
    expect(q('button[name=next]')!.title).toBe('Type your callsign first');
    // A short one is said once the typing pauses, not at the first keystroke.
    await type('input[name=call]', '12');
    expect(q('.note.bad')).toBeNull();
    await wait(600);
    expect(q('.note.bad')?.textContent).toBe('This does not look like a callsign');
    expect(q('button[name=next]')!.title).toBe('This does not look like a callsign');
    await type('input[name=call]', 'И2ABC');
    await wait(300);
    expect(q('.note.bad')?.textContent).toBe('This does not look like a callsign');
    expect(q<HTMLButtonElement>('button[name=next]')!.disabled).toBe(true);
    await click(button('I have no callsign, I only listen'));
    expect(q<HTMLButtonElement>('button[name=next]')!.disabled).toBe(false);
    await click(q('button[name=next]'));
    expect(saves()).toEqual([{ my_call: '', swl: '1' }]);
  });

  it('the position service fills the locator, its failure is shown', async () => {
    let fail = false;
    vi.stubGlobal('navigator', {
      ...navigator,
      geolocation: {
        getCurrentPosition: (ok: PositionCallback, bad: PositionErrorCallback, opts: PositionOptions) => {
          expect(opts).toEqual({ enableHighAccuracy: false, timeout: 15000, maximumAge: 600000 });
          if (fail) bad({ code: 2, message: 'Failed to connect to geolocation service' } as GeolocationPositionError);
          else ok({ coords: { latitude: 52.52, longitude: 13.4 } } as GeolocationPosition);
        },
      },
    });
    core.answers.call_info = () => ({ cty: null });
    await mount('setup', { my_call: 'DL1ABC' });
    await wait(300);
    await click(q('button[name=next]'));
    await click(q('button[name=gps]'));
    expect(q<HTMLInputElement>('input[name=grid]')!.value).toBe('JO62QM');
    fail = true;
    await click(q('button[name=gps]'));
    expect(q('.loc-error')?.textContent).toBe('Could not locate: The computer does not know its position: type the locator');
  });

  it('the lookup step ends without the service: typed logins are kept unchecked', async () => {
    core.answers.call_info = () => ({ cty: null });
    await mount('setup', { my_call: 'R2ABC' });
    await wait(300);
    await click(q('button[name=next]'));
    await click(button('Skip'));
    await type('input[name=qrz_user]', 'me');
    await type('input[name=qrz_pass]', 'secret');
    await click(q('button[name=skip]'));
    expect(q('[data-step="4"]')).not.toBeNull();
    expect(saves().at(-1)).toEqual({ qrz_user: 'me', qrz_pass: 'secret', hamqth_user: '', hamqth_pass: '' });
  });

  it('the directory check may use a stored password and falls back to the test call', async () => {
    core.answers.call_info = () => ({ cty: null });
    core.answers.online_lookup = ({ call }) => {
      if (call === 'R2ABC') throw 'QRZ: not found';
      return { call };
    };
    await mount('setup', { my_call: 'R2ABC', qrz_user: 'me', qrz_pass: MASK });
    await wait(300);
    await click(q('button[name=next]'));
    await click(button('Skip'));
    expect(q<HTMLButtonElement>('button[name=check]')!.disabled).toBe(false);
    await click(q('button[name=check]'));
    expect(saves().at(-1)).toEqual({ qrz_user: 'me', hamqth_user: '', hamqth_pass: '' });
    expect(core.calls.filter((c) => c.name === 'online_lookup').map((c) => c.args.call)).toEqual(['R2ABC', 'W1AW']);
    expect(q('.note.ok')?.textContent).toBe('Works');
  });
});

describe('site dialogs', () => {
  it('a closed message is remembered; its link opens and leaves it open', async () => {
    const store = await mount('site', { msg_seen: 'a' });
    await act(async () => store.getState().setServerMsg({ id: 'b', title: '', text: 'News', url: 'https://example.test/x', repeat: false }));
    expect(q('.msg-link')?.textContent).toBe('example.test ↗');
    await click(button('Open'));
    expect(core.calls.filter((c) => c.name === 'open_url').map((c) => c.args.url)).toEqual(['https://example.test/x']);
    expect(store.getState().serverMsg).not.toBeNull();
    await click(button('Close'));
    expect(store.getState().serverMsg).toBeNull();
    expect(saves()).toEqual([{ msg_seen: 'a,b' }]);
  });

  it('the offer installs, and then names the checked package until closed', async () => {
    core.answers.update_install = () => ({ version: '99.0.0', path: '/home/u/.local/share/k/updates/k-99.0.0.deb' });
    const store = await mount('site', { auto_update: '1' });
    await act(async () => store.getState().setUpdate({ version: '99.0.0', notes: 'Line one\nLine two' }));
    expect(q('.update-notes')?.textContent).toBe('Line one\nLine two');
    expect(button('Always update automatically')).toBeNull(); // already automatic
    await click(button('Update now'));
    await wait(0);
    expect(q('.update-path')?.textContent).toBe('Version 99.0.0 is downloaded and checked: /home/u/.local/share/k/updates/k-99.0.0.deb');
    await click(button('Close'));
    expect(store.getState().update).toBeNull();
  });

  it('with automatic updates off the dialog offers to turn them on', async () => {
    core.answers.update_install = () => {
      throw 'update: the signature does not verify';
    };
    const store = await mount('site', { auto_update: '0' });
    await act(async () => store.getState().setUpdate({ version: '99.0.0', notes: '' }));
    await click(button('Always update automatically'));
    await wait(0);
    expect(saves()).toContainEqual({ auto_update: '1' });
    expect(store.getState().toast).toBe('Update failed: update: the signature does not verify');
  });
});
