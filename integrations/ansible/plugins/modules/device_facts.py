#!/usr/bin/python
# -*- coding: utf-8 -*-
# The NAVIR QOR devices attached to a host, as facts, through romtool-cli.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: device_facts
short_description: Gather the NAVIR QOR-720KX / QOR-508 devices attached to a host
description:
  - Lists every supported device attached to the managed host with C(romtool-cli list) and
    sets them as the fact C(romtool_devices). Each has its SCSI address, node, model,
    product code, BIOS and card I/F versions and whether it takes updates.
  - Also sets C(romtool_history_file), the path of romtool-cli's history on the host,
    C(romtool_history_rotated_file), the file beside it that holds the history's oldest
    records once it has grown, and C(romtool_default_backup_dir), the folder where the
    firmware module saves backups by default.
  - A host without a supported device gets an empty list; a host whose devices cannot be
    opened (no permission) or whose romtool-cli fails fails the task with its message.
version_added: "0.1.0"
author:
  - romtool developers
options:
  romtool_cli:
    description:
      - The romtool-cli program to run, a path or a name searched on C(PATH).
    type: path
    default: romtool-cli
notes:
  - Reading a device's information takes it for a moment; a device another process holds
    is listed with C(busy=true).
seealso:
  - module: navir.romtool.firmware
attributes:
  check_mode:
    support: full
    description: Only reads; runs the same in check mode.
  diff_mode:
    support: none
    description: No diff is shown.
  facts:
    support: full
    description:
      - Sets C(romtool_devices), C(romtool_history_file), C(romtool_history_rotated_file)
        and C(romtool_default_backup_dir).
'''

EXAMPLES = r'''
- name: Gather the QOR devices
  navir.romtool.device_facts:

- name: Show each device's versions
  ansible.builtin.debug:
    msg: "{{ item.address }} {{ item.model }} BIOS {{ item.bios_version }} card I/F {{ item.card_if_version }}"
  loop: "{{ romtool_devices }}"

- name: Only the hosts whose devices still run BIOS 1.00
  ansible.builtin.group_by:
    key: "romtool_bios_{{ romtool_devices | map(attribute='bios_version') | min | default('none') }}"
'''

RETURN = r'''
ansible_facts:
  description: The facts set.
  returned: always
  type: complex
  contains:
    romtool_devices:
      description: Every supported device attached, in romtool-cli's order (its index).
      type: list
      elements: dict
      contains:
        index:
          description: The index C(romtool-cli list) prints; valid until devices change.
          type: int
          sample: 0
        address:
          description: The SCSI address (C(H:C:T:L)), the firmware module's I(device).
          type: str
          sample: "0:0:1:0"
        node:
          description: The SCSI generic node.
          type: str
          sample: /dev/sg0
        model:
          description: C(QOR-720KX) or C(QOR-508).
          type: str
          sample: QOR-720KX
        product_code:
          description: The product code from the device's information block.
          type: str
          sample: "07200001"
        bios_version:
          description: The BIOS region's version (null when the information was not read).
          type: str
          sample: "1.00"
        card_if_version:
          description: The card I/F region's version (null when the information was not read).
          type: str
          sample: "1.00"
        can_update:
          description: Whether the device's flags say it takes updates (the firmware module needs I(force) otherwise).
          type: bool
          sample: true
        busy:
          description: Whether another process held the device when it was listed.
          type: bool
          sample: false
        information_read:
          description: Whether the device's information block could be read.
          type: bool
          sample: true
    romtool_history_file:
      description: romtool-cli's history file on the host (it may not exist yet).
      type: str
      sample: /root/.local/state/romtool/history.jsonl
    romtool_history_rotated_file:
      description:
        - The history's rotated file on the host, which holds its oldest records; null while
          the history has not grown enough to have one.
      type: str
      sample: /root/.local/state/romtool/history.1.jsonl
    romtool_default_backup_dir:
      description: The firmware module's default backup folder on the host.
      type: str
      sample: /root/.local/state/romtool/backups
exit_code:
  description:
    - romtool-cli's exit code of the list (3 when no device is attached); null when the
      task failed without romtool-cli's answer (romtool-cli missing).
  returned: always
  type: int
  sample: 0
result:
  description: The class of romtool-cli's exit code (C(no-access), ...).
  returned: failure
  type: str
  sample: no-access
msg:
  description: Why the task failed, romtool-cli's message when it gave one.
  returned: failure
  type: str
  sample: romtool-cli exited with 127 and printed no JSON result
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.navir.romtool.plugins.module_utils import romtool_cli as rc


def run(module, argv):
    code, out, err = module.run_command(argv, check_rc=False)
    try:
        return rc.parse_output(code, out, err)
    except rc.CliOutputError as e:
        module.fail_json(msg=str(e), exit_code=code, result=None)


def main():
    module = AnsibleModule(
        argument_spec=dict(romtool_cli=dict(type='path', default=rc.DEFAULT_CLI)),
        supports_check_mode=True,
    )
    cli = module.params['romtool_cli']
    if os.sep not in cli:
        found = module.get_bin_path(cli)
        if not found:
            module.fail_json(msg='%s was not found on the managed host\'s PATH (set romtool_cli)'
                             % cli, exit_code=None, result=None)
        cli = found

    listed = run(module, rc.list_argv(cli))
    if rc.list_failed(listed):
        module.fail_json(msg=listed.get('message') or 'romtool-cli list failed',
                         exit_code=listed.get('exitCode'), result=listed.get('result'))
    history_obj = run(module, rc.history_argv(cli))
    history = rc.history_path(history_obj)
    module.exit_json(changed=False, exit_code=listed.get('exitCode'), ansible_facts=dict(
        romtool_devices=rc.device_facts(listed),
        romtool_history_file=history,
        romtool_history_rotated_file=rc.rotated_history_path(history_obj),
        romtool_default_backup_dir=rc.default_backup_dir(history),
    ))


if __name__ == '__main__':
    main()
