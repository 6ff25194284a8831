import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { start_bridge } from './bridge';
import './i18n';
import { app_store, store_inspector } from './store';
import App from './shell/App';
import { ConnectionNotice } from './shell/ConnectionNotice';
import { stall_watchdog } from './shell/watchers';
import 'flag-icons/css/flag-icons.min.css';
import './fonts.css';
import './app.css';

declare module './bridge' {
  interface PageBridge {
    store?: typeof store_inspector;
  }
}

declare global {
  interface Window {
    __quorin?: { store: typeof store_inspector };
  }
}

// Connect before the first render so scripts from the core can run even
// while the page is still drawing itself.
const bridge = start_bridge();
window.__quorin = { store: store_inspector };
// The older name, kept while scripts still use it.
window.__kestrelon.store = store_inspector;
stall_watchdog();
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
