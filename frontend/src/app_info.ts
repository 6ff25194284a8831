import { core_api } from './api';

let pending: Promise<Record<string, string>> | null = null;

/** app_info, asked once; a failure reads as an empty map. */
export function app_info_once(): Promise<Record<string, string>> {
  pending ??= core_api.appInfo().then(
    (v) => (v && typeof v === 'object' ? v : {}),
    () => ({}),
  );
  return pending;
}
