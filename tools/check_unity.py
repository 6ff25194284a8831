#!/usr/bin/env python3
"""Lists the units of a target that cannot share a unity unit with the others.

  cmake -S . -B /tmp/units -G Ninja -DKESTRELON_UNITY=OFF   # configuring is enough
  tools/check_unity.py /tmp/units TARGET

Every unit of TARGET is included into one file, checked with -fsyntax-only; a
unit an error points into is set aside and the rest checked again until they
compile together. Prints the set-aside units, one a line: the units that
KESTRELON_UNITY_ALONE in CMakeLists.txt must hold for that target."""
import json, re, shlex, subprocess, sys, os

build, target = sys.argv[1], sys.argv[2]
cc = json.load(open(os.path.join(build, 'compile_commands.json')))
units = [e for e in cc if f'/{target}.dir/' in e['command'] and e['file'].endswith('.cpp')
         and not e['file'].startswith(os.path.abspath(build))]
if not units:
    sys.exit(f'no units of {target} in {build}/compile_commands.json')
args = shlex.split(units[0]['command'])
while not re.search(r'(c\+\+|g\+\+|clang\+\+)$', args[0]):
    args.pop(0)
i = args.index('-o'); del args[i:i + 2]
args = [a for a in args if a not in ('-c', units[0]['file'])]
args = [a for k, a in enumerate(args) if a != '-include' and (k == 0 or args[k - 1] != '-include')]
files = sorted(e['file'] for e in units)
alone = []
probe = os.path.abspath(os.path.join(build, f'unity-check-{target}.cpp'))
while True:
    with open(probe, 'w') as f:
        f.writelines(f'#include "{x}"\n' for x in files)
    p = subprocess.run(args + ['-fsyntax-only', '-fmax-errors=0', probe], capture_output=True, text=True, cwd=build)
    bad = set()
    for line in p.stderr.splitlines():
        m = re.match(r'^([^:\s]+\.cpp):\d+:\d+: error:', line)
        if m and os.path.abspath(os.path.join(build, m.group(1))) in files:
            bad.add(os.path.abspath(os.path.join(build, m.group(1))))
    if p.returncode == 0:
        break
    if not bad:
        sys.exit(p.stderr[-4000:])
    alone += sorted(bad)
    files = [x for x in files if x not in bad]
os.remove(probe)
src = ''
for line in open(os.path.join(build, 'CMakeCache.txt')):
    if line.startswith('CMAKE_HOME_DIRECTORY:'):
        src = line.split('=', 1)[1].strip() + '/'
for x in sorted(alone):
    print(x.replace(src, ''))
