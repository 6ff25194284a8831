import { i18n } from '../i18n';
import { entity_flag_code, entity_name } from './flag_codes';

function Flag({ code, size, title }: { code: string; size: number; title: string }) {
  return <span className={`fi fi-${code.toLowerCase()} flag`} style={{ fontSize: size }} title={title} />;
}

export function EntityFlag({ entity, size = 14 }: { entity: string | null | undefined; size?: number }) {
  const code = entity_flag_code(entity);
  return code ? <Flag code={code} size={size} title={entity_name(entity, i18n.language)} /> : null;
}

export function IsoFlag({ code, size = 14, title }: { code: string | null | undefined; size?: number; title?: string }) {
  return code ? <Flag code={code} size={size} title={title || code} /> : null;
}
