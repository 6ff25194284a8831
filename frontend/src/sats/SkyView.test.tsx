// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { SkyView } from './SkyView';

describe('SkyView', () => {
  it('a pass draws a line with a filled start and an open end, and the position while up', () => {
    const html = renderToStaticMarkup(<SkyView path={[[0, 90, -1], [1, 100, 10], [2, 180, 40], [3, 260, 5], [4, 270, -2]]} now={{ az: 180, el: 40 }} title="Sky: now" />);
    const doc = new DOMParser().parseFromString(html, 'image/svg+xml');
    expect(doc.querySelector('polyline')!.getAttribute('points')!.split(' ')).toHaveLength(3);
    expect(doc.querySelector('circle.aos')!.getAttribute('fill')).toBe('#e9a23b');
    expect(doc.querySelector('circle.los')!.getAttribute('fill')).toBe('none');
    expect(doc.querySelector('circle.now')).not.toBeNull();
    expect(doc.querySelector('text')!.textContent).toBe('Sky: now');
  });
  it('a pass all below the horizon draws no line and no dots; a satellite below has no position', () => {
    const html = renderToStaticMarkup(<SkyView path={[[0, 90, -5], [1, 100, -1]]} now={{ az: 100, el: -1 }} title="x" />);
    expect(html).not.toContain('polyline');
    expect(html).not.toMatch(/class="(aos|los|now)"/);
  });
});
