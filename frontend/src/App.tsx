import { useEffect, useState } from 'react';
import { invoke_command } from './bridge';

export interface AppInfo {
  version: string;
  os?: string;
  os_version?: string;
}

type State = { kind: 'loading' } | { kind: 'ready'; info: AppInfo } | { kind: 'failed'; error: string };

// The core may answer with the bare number or with its full banner.
function versionLabel(version: string): string {
  return version.startsWith('Kestrelon') ? version : `Kestrelon ${version}`;
}

export default function App() {
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    let current = true;
    invoke_command('app_info').then(
      (info: AppInfo) => current && setState({ kind: 'ready', info }),
      (err: unknown) => current && setState({ kind: 'failed', error: String(err) }),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <main className="app">
      <h1>Kestrelon</h1>
      {state.kind === 'loading' && <p className="muted">Connecting to the station…</p>}
      {state.kind === 'ready' && (
        <p className="about">
          <span id="app-version">{versionLabel(String(state.info.version))}</span>
          {state.info.os && (
            <span id="app-os" className="muted">
              {[state.info.os, state.info.os_version].filter(Boolean).join(' ')}
            </span>
          )}
        </p>
      )}
      {state.kind === 'failed' && (
        <p id="app-error" role="alert">
          {state.error}
        </p>
      )}
    </main>
  );
}
