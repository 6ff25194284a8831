import { describe, expect, it } from 'vitest';
import { dsp_defaults, kiwi_dsp_lines, passband_from_dsp, read_dsp } from './dsp';

describe('passband from the filter card', () => {
  it.each([
    ['USB', 2800, 0, 600, [200, 3000]], ['USB', 2800, 500, 600, [700, 3500]], ['USB', 400, 0, 600, [1400, 1800]],
    ['LSB', 2800, 0, 600, [-3000, -200]], ['LSB', 2800, -500, 600, [-3500, -700]], ['LSB', 4000, 1500, 600, [-2100, -50]],
    ['CW', 300, 0, 600, [450, 750]], ['CW', 1000, 0, 400, [50, 900]], ['AM', 8000, 0, 600, [-4000, 4000]],
    ['FT8', 3500, -1500, 600, [50, 1850]], ['USB', 2805, 0, 600, [198, 3003]],
  ])('%s width %s shift %s pitch %s gives %j', (mode, w, s, p, want) => {
    const pb = passband_from_dsp(mode as string, w as number, s as number, p as number);
    expect([pb.lo, pb.hi]).toEqual(want);
  });
});

describe('the receiver lines', () => {
  const d = (p: object) => ({ ...dsp_defaults(), ...p });
  it('sends everything off by default', () => {
    expect(kiwi_dsp_lines(dsp_defaults())).toEqual([
      'SET nr algo=0', 'SET nr type=0 en=0', 'SET nr type=1 en=0', 'SET nb algo=0', 'SET nb type=0 en=0',
      'SET agc=1 hang=0 thresh=-100 slope=6 decay=1000 manGain=50', 'SET squelch=0 param=0.50',
    ]);
  });

  it('uses the LMS branch for the autonotch alone, numbers printed as the page prints them', () => {
    const lines = kiwi_dsp_lines(d({ notch: true }));
    expect(lines.slice(0, 11)).toEqual([
      'SET nr algo=1',
      'SET nr type=0 param=0 pval=64', 'SET nr type=0 param=1 pval=16', 'SET nr type=0 param=2 pval=0.00008', 'SET nr type=0 param=3 pval=0.125',
      'SET nr type=1 param=0 pval=64', 'SET nr type=1 param=1 pval=16', 'SET nr type=1 param=2 pval=0.00008', 'SET nr type=1 param=3 pval=0.125',
      'SET nr type=0 en=0', 'SET nr type=1 en=1',
    ]);
    expect(kiwi_dsp_lines(d({ nr: 'spectral', notch: true }))[0]).toBe('SET nr algo=1');
    expect(kiwi_dsp_lines(d({ nr: 'lms' })).slice(9, 11)).toEqual(['SET nr type=0 en=1', 'SET nr type=1 en=0']);
  });

  it('sends the spectral strength, the blanker, manual gain and squelch', () => {
    const lines = kiwi_dsp_lines(d({ nr: 'spectral', nrLevel: 10, nb: true, nbLevel: 70, agc: 'manual', gain: 80, squelch: 12 }));
    expect(lines).toEqual([
      'SET nr algo=3', 'SET nr type=0 param=0 pval=3.1622776601683795', 'SET nr type=0 param=1 pval=0.95',
      'SET nr type=0 param=2 pval=1000', 'SET nr type=0 param=3 pval=0', 'SET nr type=0 en=1', 'SET nr type=1 en=0',
      'SET nb algo=1', 'SET nb type=0 param=0 pval=100', 'SET nb type=0 param=1 pval=70', 'SET nb type=0 en=1',
      'SET agc=0 hang=0 thresh=-100 slope=6 decay=1000 manGain=80', 'SET squelch=12 param=0.50',
    ]);
    expect(kiwi_dsp_lines(d({ agc: 'fast' })).at(-2)).toContain('decay=200');
    expect(kiwi_dsp_lines(d({ agc: 'slow' })).at(-2)).toContain('decay=3000');
  });
});

describe('the stored settings', () => {
  it('keep every field but the stored width at its default', () => {
    expect(read_dsp('{"width":500}')).toEqual({ ...dsp_defaults(), width: 500 });
  });

  it('take each field only with its type and range, so nothing else reaches a line', () => {
    const got = read_dsp(JSON.stringify({
      width: '500', shift: 99999, nr: 'lms\nSET x', agc: 'manual', gain: 1e9, squelch: -1, nb: 'yes', notch: true,
      pitch: 700, bass: 12, treble: -13, nrLevel: NaN,
    }));
    expect(got).toEqual({ ...dsp_defaults(), agc: 'manual', notch: true, pitch: 700, bass: 12 });
    expect(kiwi_dsp_lines(got).join('\n')).not.toMatch(/SET x|1000000000/);
  });

  it.each(['', 'not json', '[1,2]', 'null', '42'])('count %j as the defaults', (text) => expect(read_dsp(text)).toEqual(dsp_defaults()));
});
