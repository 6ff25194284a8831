import { describe, expect, it } from 'vitest';
import { build_glyphs, GLYPH_RANGES, GLYPH_STACK } from '../../tools/page-files';

// Just enough protobuf to read a glyph range: stacks (1) → name (1), range (2), glyphs (3) → id (1).
function varint(b: Uint8Array, at: { i: number }): number {
  let v = 0;
  let shift = 0;
  for (;;) {
    const x = b[at.i++];
    v += (x & 0x7f) * 2 ** shift;
    if (x < 0x80) return v;
    shift += 7;
  }
}

function fields(b: Uint8Array): [number, number | Uint8Array][] {
  const out: [number, number | Uint8Array][] = [];
  const at = { i: 0 };
  while (at.i < b.length) {
    const key = varint(b, at);
    const wire = key & 7;
    if (wire === 0) out.push([key >> 3, varint(b, at)]);
    else if (wire === 2) {
      const n = varint(b, at);
      out.push([key >> 3, b.subarray(at.i, at.i + n)]);
      at.i += n;
    } else throw new Error(`wire type ${wire}`);
  }
  return out;
}

const text = (v: number | Uint8Array) => new TextDecoder().decode(v as Uint8Array);

describe('map glyphs', () => {
  it('each range names its stack and range and holds the Latin and Cyrillic letters', async () => {
    const ids = new Set<number>();
    for (const [start, end] of GLYPH_RANGES) {
      const pbf = await build_glyphs(start, end);
      const stacks = fields(pbf).filter(([f]) => f === 1);
      expect(stacks).toHaveLength(1);
      const stack = fields(stacks[0][1] as Uint8Array);
      expect(text(stack.find(([f]) => f === 1)![1])).toBe(GLYPH_STACK);
      expect(text(stack.find(([f]) => f === 2)![1])).toBe(`${start}-${end}`);
      for (const [f, g] of stack) {
        if (f !== 3) continue;
        const id = fields(g as Uint8Array).find(([k]) => k === 1)![1] as number;
        expect(id).toBeGreaterThanOrEqual(start);
        expect(id).toBeLessThanOrEqual(end);
        ids.add(id);
      }
    }
    const want = [...'AZaz', ...'АЯая', 'Ё', 'ё'].map((c) => c.codePointAt(0)!);
    for (let c = 0x41; c <= 0x7a; c++) if (c <= 0x5a || c >= 0x61) want.push(c);
    for (let c = 0x410; c <= 0x44f; c++) want.push(c);
    expect(want.filter((c) => !ids.has(c))).toEqual([]);
  });
});
