// Counters of what the station did since the last full ping to the site.
export const usage_counters: Record<'rx_min' | 'decodes' | 'qsos' | 'stations' | 'sats', number> = {
  rx_min: 0, decodes: 0, qsos: 0, stations: 0, sats: 0,
};

export function count_usage(name: keyof typeof usage_counters, amount = 1): void {
  usage_counters[name] += amount;
}
