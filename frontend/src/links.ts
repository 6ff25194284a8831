// Opens an outside link in the user's browser. In a browser (serve mode) the
// page is already there and opens a tab; the program's window opens none
// (window.open answers null there), so the core hands the link to the
// desktop's browser.
import { invoke_command } from './core_bridge';
import { readable_error } from './errors';
import { t } from './i18n';
import { app_store } from './store';

/**
 * Opens `url`: only https links, or with `anyHttp` http ones too, the same
 * links the core's open_url and open_external take. Anything else is left
 * alone, so a link from outside cannot run script in a new tab.
 */
export function open_link(url: string, anyHttp = false): void {
  if (!(anyHttp ? /^https?:\/\//.test(url) : url.startsWith('https://')) || /\s/.test(url)) return;
  const tab = globalThis.open?.(url, '_blank');
  if (tab) {
    try {
      tab.opener = null;
    } catch {
      // the tab is on its way already
    }
    return;
  }
  invoke_command(anyHttp ? 'open_external' : 'open_url', { url }).catch((e) =>
    app_store.getState().showToast(t('app.linkFailed', { e: readable_error(e) })),
  );
}

/** A click handler for an <a href={url}> that opens it with open_link. */
export const open_link_on_click = (url: string, anyHttp = false) => (e: { preventDefault(): void }) => {
  e.preventDefault();
  open_link(url, anyHttp);
};
