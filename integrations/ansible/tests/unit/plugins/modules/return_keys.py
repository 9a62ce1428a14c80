# -*- coding: utf-8 -*-
# Which keys of a module's results its RETURN documentation does not name, and which keys
# it says are always returned are missing. Used by the unit tests on the results the
# modules build, and by the emulated runs on real results:
#   python3 -m ansible_collections.navir.romtool.tests.unit.plugins.modules.return_keys \
#       MODULE RESULT.json...
# (each RESULT.json a registered result of the module, or of a loop over it).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import ast
import json
import os
import sys

import yaml

# What Ansible itself adds to results (its common return values), and a loop to each item's.
COMMON = frozenset(['changed', 'failed', 'skipped', 'skip_reason', 'invocation', 'exception',
                    'warnings', 'deprecations', 'item', 'ansible_loop_var',
                    'ansible_index_var'])


def return_doc(module):
    """The RETURN documentation of the collection's module named `module`, parsed."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, '..', '..', '..', '..', 'plugins', 'modules', module + '.py')
    with open(path) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and getattr(node.targets[0], 'id', None) == 'RETURN':
            return yaml.safe_load(node.value.value)
    raise ValueError('%s has no RETURN' % path)


def problems(result, doc, where='', top=True):
    """Each undocumented key of `result` and each missing 'returned: always' key, as
    'path: what' texts."""
    found = []
    for key, value in sorted(result.items()):
        if key.startswith('_ansible_') or (top and key in COMMON):
            continue
        entry = doc.get(key)
        if entry is None:
            found.append('%s%s: not documented' % (where, key))
            continue
        contains = entry.get('contains')
        if not contains or value is None:
            continue
        items = value if isinstance(value, list) else [value]
        for i, item in enumerate(items):
            if isinstance(item, dict):
                label = '%s%s[%d].' % (where, key, i) if isinstance(value, list) else \
                    '%s%s.' % (where, key)
                found.extend(problems(item, contains, label, top=False))
    for key, entry in sorted(doc.items()):
        if top and entry.get('returned') == 'always' and key not in result:
            found.append('%s%s: documented as always returned, missing' % (where, key))
    return found


def main(argv):
    doc = return_doc(argv[1])
    found = []
    for name in argv[2:]:
        with open(name) as f:
            result = json.load(f)
        for r in result.get('results') or [result]:
            found.extend('%s: %s' % (os.path.basename(name), p) for p in problems(r, doc))
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
