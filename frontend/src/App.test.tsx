import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('./bridge', () => ({ invoke_command: (...a: unknown[]) => invoke(...a) }));

const { default: App } = await import('./App');

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

async function render() {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => root!.render(<App />));
}

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  invoke.mockReset();
});

describe('first page', () => {
  it.each([
    ['full banner', 'Kestrelon 0.4.8 (2026-10-23 05:11)', 'Kestrelon 0.4.8 (2026-10-23 05:11)'],
    ['bare number', '0.4.8', 'Kestrelon 0.4.8'],
  ])('shows the version from app_info (%s) and the system beside it', async (_, version, shown) => {
    invoke.mockResolvedValue({ version, os: 'linux', os_version: '6.12' });
    await render();
    expect(invoke).toHaveBeenCalledWith('app_info');
    expect(document.getElementById('app-version')?.textContent).toBe(shown);
    expect(document.getElementById('app-os')?.textContent).toBe('linux 6.12');
    expect(document.getElementById('app-error')).toBeNull();
  });

  it('shows the core error text when app_info fails', async () => {
    invoke.mockRejectedValue('bridge closed');
    await render();
    expect(document.getElementById('app-error')?.textContent).toBe('bridge closed');
    expect(document.getElementById('app-version')).toBeNull();
  });
});
