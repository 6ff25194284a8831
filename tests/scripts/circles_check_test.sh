#!/usr/bin/env bash
# The circle check passes a page whose folders lean one way and names every
# import that closes a circle, between folders or between files of one folder,
# its sub-folders included.
set -eu
check=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t"/{geo,radio/session,radio/receivers,shell,tasks}
# The top starts everything and the shell holds the tabs; tests and styles
# are no imports of the page.
printf "import { App } from './shell/App';\nimport './app.css';\n" > "$t/main.tsx"
printf "import { start } from './tasks/poll';\n" > "$t/boot.ts"
printf "import { centre } from './geo/locator';\nconst s = \"import x from './tasks/poll'\";\n" > "$t/store.ts"
printf "export const centre = 1;\n" > "$t/geo/locator.ts"
printf "import { useApp } from '../store.ts';\nimport { RadioTab } from '../radio/RadioTab';\n" > "$t/shell/App.tsx"
printf "import type { A } from '../store';\nimport { centre } from '../geo/locator';\n" > "$t/radio/RadioTab.tsx"
printf "import { App } from '../shell/App';\nimport { start } from '../../boot';\n" > "$t/radio/RadioTab.test.tsx"
printf "import { useApp } from '../store';\n// import { RadioTab } from '../radio/RadioTab';\n" > "$t/tasks/poll.ts"
# Sub-folders of one folder may lean on each other while their files do not.
printf "export const radio_store = 1;\n" > "$t/radio/session/store.ts"
printf "import { pick } from '../receivers/list';\nimport { radio_store } from './store';\n" > "$t/radio/session/actions.ts"
printf "import { radio_store } from '../session/store';\nimport { centre } from '../../geo/locator';\n" > "$t/radio/receivers/list.ts"
node "$check" "$t"

# A multi-line import and a type import close a circle of folders; a
# re-export and a dynamic import one of files.
printf "import {\n  useApp,\n} from '../store';\nimport { bar } from '../radio/bar.ts';\n" > "$t/tasks/poll.ts"
printf "import type { Poll } from '../tasks/poll';\nexport * from './meter';\n" > "$t/radio/bar.ts"
printf "const load = () => import('./bar');\n" > "$t/radio/meter.ts"
printf "import { listen } from '../session/actions';\n" > "$t/radio/receivers/list.ts"
set +e
out=$(node "$check" "$t")
rc=$?
set -e
expected="folders import each other in a circle: src/radio, src/tasks
  src/radio/bar.ts:1 imports src/tasks/poll.ts
  src/tasks/poll.ts:4 imports src/radio/bar.ts
files import each other in a circle: src/radio/bar.ts, src/radio/meter.ts
  src/radio/bar.ts:2 imports src/radio/meter.ts
  src/radio/meter.ts:1 imports src/radio/bar.ts
files import each other in a circle: src/radio/receivers/list.ts, src/radio/session/actions.ts
  src/radio/receivers/list.ts:1 imports src/radio/session/actions.ts
  src/radio/session/actions.ts:1 imports src/radio/receivers/list.ts"
if [ "$rc" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "unexpected answer (rc $rc):"; echo "$out"; exit 1
fi
