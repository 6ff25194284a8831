import { describe, expect, it } from 'vitest';
import { forecast_views, outside_csp, outside_origins, raster_looks } from '../outside';
import { banner_src, reachable, refresh_period, shown_url } from './ForecastTab';

describe('forecast tab', () => {
  it('three views in order: two frames and the banner', () => {
    expect(forecast_views.map((v) => [v.key, v.kind])).toEqual([['muf', 'frame'], ['dxmaps', 'frame'], ['solar', 'image']]);
    expect(forecast_views[1].url.endsWith('/spots/mapg.php')).toBe(true);
    expect(forecast_views[2].image!.endsWith('/solar101vhf.php')).toBe(true);
  });
  it('the banner number moves on every quarter hour', () => {
    const q = 1_800_000_000_000 - (1_800_000_000_000 % 900_000);
    expect(refresh_period(q - 1)).toBe(refresh_period(q) - 1);
    expect(refresh_period(q + 899_999)).toBe(refresh_period(q));
    expect(banner_src(forecast_views[2], 7)).toBe(`${forecast_views[2].image}?t=7`);
  });
  it.each([['https://prop.kc2g.com/', 'prop.kc2g.com'], ['https://www.dxmaps.com/spots/mapg.php', 'www.dxmaps.com/spots/mapg.php']])(
    'the link %s reads %s', (url, text) => expect(shown_url(url)).toBe(text));
});

describe('reaching a page', () => {
  it('an opaque answer counts as reachable, a failed fetch as offline, and the ask sends nothing of ours', async () => {
    const asked: RequestInit[] = [];
    expect(await reachable('https://prop.kc2g.com/', (async (_u: any, init: any) => (asked.push(init), new Response())) as any)).toBe(true);
    expect(await reachable('https://prop.kc2g.com/', (async () => { throw new TypeError('Failed to fetch'); }) as any)).toBe(false);
    expect(asked[0]).toMatchObject({ mode: 'no-cors', credentials: 'omit', referrerPolicy: 'no-referrer' });
  });
});

describe('content policy', () => {
  it('frames only the forecast pages; pictures and fetches only the table’s hosts', () => {
    const csp = outside_csp();
    const { frames, images } = outside_origins();
    const dir = (name: string) => csp.split('; ').find((d) => d.startsWith(`${name} `))!.split(' ').slice(1);
    expect(dir('frame-src')).toEqual(frames);
    expect(frames).toEqual(['https://prop.kc2g.com', 'https://www.dxmaps.com']);
    expect(dir('img-src')).toEqual(["'self'", 'data:', 'blob:', ...images]);
    expect(images).toContain('https://www.hamqsl.com');
    for (const r of raster_looks) for (const t of r.tiles) expect(dir('connect-src')).toContain(new URL(t.replace(/[{}]/g, '')).origin);
    for (const f of frames) expect(dir('connect-src')).toContain(f);
    expect(csp).toContain("object-src 'none'");
  });
});
