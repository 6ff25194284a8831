// The position the core guesses from our network address, for distances and
// the receiver ranking while the user has set no position of their own.
import { invoke_command } from '../../core_bridge';

let position: [number, number] | null = null;
let asked = false;

export function geo_position(): [number, number] | null {
  return position;
}

/** Asks the core once; an answer later than 8 s is not waited for. */
export function look_up_geo_position(): void {
  if (asked) return;
  asked = true;
  const give_up = new Promise<null>((r) => setTimeout(() => r(null), 8000));
  void Promise.race([invoke_command('geo_ip'), give_up])
    .then((pos) => {
      if (Array.isArray(pos) && pos.length >= 2) position = [Number(pos[0]), Number(pos[1])];
    })
    .catch(() => {});
}
