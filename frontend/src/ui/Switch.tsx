// An on/off switch with its label and its state in words, so it reads the
// same whether or not the colour of the track is seen.
export function Switch({ name, checked, label, on, off, title, onChange }: {
  name: string; checked: boolean; label: string; on: string; off: string; title?: string; onChange: (on: boolean) => void;
}) {
  return (
    <label className={`switch${checked ? ' on' : ''}`} title={title}>
      <input type="checkbox" role="switch" name={name} checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="switch-track" aria-hidden="true"><span className="switch-thumb" /></span>
      <span className="switch-label">{label}</span>
      <span className="switch-state">{checked ? on : off}</span>
    </label>
  );
}
