import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { boot } from './boot';
import { start_bridge } from './core_bridge';
import './i18n';
import { exchange_store } from './tasks/sequencer';
import { app_store, store_inspector } from './store';
import App from './shell/App';
import { ConnectionNotice } from './shell/ConnectionNotice';
import { stall_watchdog } from './shell/watchers';
import 'flag-icons/css/flag-icons.min.css';
import './fonts.css';
import './app.css';

// What window.__quorin.store offers for inspection: the store's state with
// secrets masked, and the exchange's where it always was.
const inspector = {
  getState: () => ({ ...store_inspector.getState(), ft8: exchange_store.getState() }),
  subscribe: store_inspector.subscribe,
};

declare module './core_bridge' {
  interface PageBridge {
    store?: typeof inspector;
  }
}

declare global {
  interface Window {
    __quorin?: { store: typeof inspector };
  }
}

// Connect before the first render so scripts from the core can run even
// while the page is still drawing itself.
const bridge = start_bridge();
window.__quorin = { store: inspector };
// The older name, kept while scripts still use it.
window.__kestrelon.store = inspector;
stall_watchdog();
boot();
// A program started again (its new address pasted into this tab) holds the
// same settings and logbook, but nothing the page loaded before: load afresh.
let wasDown = false;
bridge.on_status((s) => {
  if (s === 'down') wasDown = true;
  if (s === 'open' && wasDown) {
    wasDown = false;
    void app_store.getState().init();
  }
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
    <ConnectionNotice bridge={bridge} />
  </StrictMode>,
);
