// Icons of the page as SVG (Lucide), so they show on a desktop without an
// emoji font. Each takes the size of the text it stands in.
import type { LucideIcon } from 'lucide-react';
import {
  Bell, BellOff, CircleHelp, Clock, Cloud, Globe, Hourglass, Info, KeyRound, Mic, Moon, Music, Orbit, Plane, Printer, Radio,
  RadioTower, Satellite, Save, Search, Settings, Shield, SlidersHorizontal, Sparkles, Star, Volume2, VolumeX,
} from 'lucide-react';

export const icons = {
  station: Radio, cloud: Cloud, services: KeyRound, alerts: Bell, receivers: Globe, rig: SlidersHorizontal, general: Settings,
  about: Info, bell: Bell, bellOff: BellOff, tone: Music, search: Search, sound: Volume2, muted: VolumeX, satellite: Satellite,
  save: Save, limited: Hourglass, settings: Settings, star: Star, featured: Sparkles, orbit: Orbit, printer: Printer,
  mystery: CircleHelp, clock: Clock, beacon: RadioTower, plane: Plane, shield: Shield, moon: Moon, mic: Mic,
} satisfies Record<string, LucideIcon>;

export type IconName = keyof typeof icons;

export function Icon({ name, title }: { name: IconName; title?: string }) {
  const Svg = icons[name];
  return <Svg className="icon" size="1.1em" strokeWidth={2} aria-hidden={title ? undefined : true} aria-label={title} />;
}
