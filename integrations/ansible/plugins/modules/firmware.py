#!/usr/bin/python
# -*- coding: utf-8 -*-
# Makes NAVIR QOR devices carry the firmware of a .zfw image, through romtool-cli.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: firmware
short_description: Make NAVIR QOR-720KX / QOR-508 devices carry the firmware of a .zfw image
description:
  - Writes the firmware ROM image I(src) to one device attached to the managed host, or to
    every attached device the image is meant for, with C(romtool-cli update).
  - Idempotent. A device that already carries the image's BIOS and card I/F versions is left
    alone without a single write; with I(verify=true) its ROM is also read back and compared
    with the image (C(romtool-cli verify)), and written again only when it differs.
  - Every write is checked by romtool-cli as on the terminal. It saves the device's ROM to a
    new backup file first, writes, waits for the device and reads it back. A refusal (older
    image, a device that takes no updates, mounted partitions, a file not for the device)
    or a failure fails the task with romtool-cli's message and exit code.
  - Devices are worked on one after another. A device that fails does not stop the others;
    the task fails when any device failed, and its result lists every device.
  - In check mode the module runs romtool-cli's dry run. It makes every check and reports
    the 64 KiB blocks that would be written and the versions the image would bring, writing
    nothing, saving no backup and making no folder.
  - The image is taken from the control machine by default, like M(ansible.builtin.copy)
    takes its I(src). It is copied to the task's temporary folder on the managed host and
    removed with it, in check mode too, so a dry run works on a host that has never seen the
    image.
  - In diff mode, each device that is written (or would be) shows its versions before and
    after.
version_added: "0.1.0"
author:
  - romtool developers
options:
  src:
    description:
      - The C(.zfw) ROM image file to write.
      - A path on the control machine, a relative one searched in the play's C(files)
        folders as M(ansible.builtin.copy) searches it; a vault-encrypted file is decrypted.
      - With I(remote_src=true), a path on the managed host.
    type: path
    required: true
  remote_src:
    description:
      - Take I(src) from the managed host instead of the control machine.
      - In check mode, an image that an earlier task would copy to the host is not there
        yet, and the task fails saying so; give the image on the control machine instead.
    type: bool
    default: false
    version_added: "1.0.0"
  device:
    description:
      - The device to write, by SCSI address (C(H:C:T:L)), node (C(/dev/sgN)) or the index
        C(romtool-cli list) prints.
      - Without it, every attached device the image is meant for; the other devices are
        skipped. A host with no supported device attached fails the task.
      - A named device the image is not meant for fails the task.
    type: str
  allow_older:
    description:
      - Write an image whose firmware is older than the device's (C(--allow-older)).
    type: bool
    default: false
  force:
    description:
      - Write to a device whose flags say it takes no updates, or that has mounted
        partitions (C(--force)).
    type: bool
    default: false
  backup:
    description:
      - Save the device's current ROM to a new file before writing. Without it, nothing can
        restore the device's old firmware (C(--no-backup)).
    type: bool
    default: true
  backup_dir:
    description:
      - Folder of the backup files on the managed host, made (mode C(0700)) when a backup is
        saved and the folder is missing; never made when nothing is written. Each backup is
        a new file named C(<product>-backup-<date>-<time>-<address>.zfw); an existing file
        is never replaced.
      - Default is the C(backups) folder beside romtool-cli's history
        (C($XDG_STATE_HOME/romtool/backups), else C(~/.local/state/romtool/backups)), the
        folder the romtool window uses.
    type: path
  sha256:
    description:
      - The SHA-256 digest the image must have, as C(HEX) or C(sha256:HEX). romtool-cli
        refuses an image with another digest before it sends anything to a device
        (C(--sha256)), so only the approved image is ever written.
      - It is also checked when no device needs the image.
    type: str
  verify:
    description:
      - For a device that already carries the image's versions, read its ROM back and
        compare it with the image; write the image again (C(--allow-reinstall)) when they
        differ. Without it, equal versions are taken as the image's firmware.
    type: bool
    default: false
  romtool_cli:
    description:
      - The romtool-cli program to run, a path or a name searched on C(PATH).
    type: path
    default: romtool-cli
notes:
  - Needs romtool-cli on the managed host and access to the devices' SCSI generic nodes
    (root, or the udev rule romtool installs).
  - romtool-cli records every backup and write in its history on the managed host; the
    collection's C(collect) role fetches the history and the backups.
seealso:
  - module: navir.romtool.device_facts
attributes:
  check_mode:
    support: full
    description:
      - Runs romtool-cli's dry run; reports the blocks that would be written and the
        versions the image would bring.
  diff_mode:
    support: full
    description:
      - The versions before and after of each device written, or in check mode of each
        device that would be.
'''

EXAMPLES = r'''
- name: Every QOR-720KX on the host carries the approved firmware
  navir.romtool.firmware:
    src: files/QOR-720KX-1.20.zfw
    sha256: 3df1b407f36bf69144de8a2e13cb3b36b126090fdca073f716c966513cebca37
  register: fw

- name: An image that is already on the managed host
  navir.romtool.firmware:
    src: /var/lib/firmware/QOR-720KX-1.20.zfw
    remote_src: true

- name: One device by its SCSI address, compared byte for byte when its versions match
  navir.romtool.firmware:
    src: files/QOR-720KX-1.20.zfw
    device: "0:0:1:0"
    verify: true
    backup_dir: /var/backups/romtool

- name: Go back to an older image
  navir.romtool.firmware:
    src: files/QOR-720KX-1.00.zfw
    device: /dev/sg2
    allow_older: true
'''

RETURN = r'''
devices:
  description:
    - One entry per device the module looked at, in the order they were handled; also when
      the task failed (the devices handled before the failure).
  returned: always
  type: list
  elements: dict
  contains:
    address:
      description: The device's SCSI address (C(H:C:T:L)); null when romtool-cli opened no device.
      type: str
      sample: "0:0:1:0"
    node:
      description: The device's SCSI generic node; null when romtool-cli opened no device.
      type: str
      sample: /dev/sg0
    model:
      description: The device's product name; null when romtool-cli opened no device.
      type: str
      sample: QOR-720KX
    product_code:
      description: The device's product code; null when romtool-cli opened no device.
      type: str
      sample: "07200001"
    action:
      description:
        - C(updated) (written and checked), C(would-update) (check mode), C(current)
          (it carries the image's versions, and with I(verify) its ROM is the image),
          C(skipped) (the image is not meant for it) or C(failed).
      type: str
      sample: updated
    changed:
      description:
        - Whether the device was written (in check mode, would be), or a backup of it was
          left on the host, as by a write that failed.
      type: bool
    failed:
      description: Whether the device was refused or its operation failed.
      type: bool
    before:
      description: The device's BIOS and card I/F versions before; null when they are unknown.
      type: dict
      sample: {"bios": "1.00", "card_if": "1.00"}
    after:
      description:
        - The versions read from the device after the module ran; as before for a device
          that was not written; null when they could not be read.
        - In check mode, for a device that would be written, the versions it would carry
          after the write (the image's, for the regions the image has).
      type: dict
      sample: {"bios": "1.10", "card_if": "1.20"}
    file_versions:
      description:
        - The image's versions of the regions it has in common with the device; null when
          romtool-cli named none (the image could not be read, or is not for the device).
      type: dict
      sample: {"bios": "1.10", "card_if": "1.20"}
    backup:
      description:
        - The file on the host holding the device's ROM as it was before the write; also
          after a failed write. Null when no backup was saved.
      type: str
      sample: /root/.local/state/romtool/backups/QOR-720KX-backup-20261215-104646-0_0_1_0.zfw
    blocks:
      description: In check mode, the 64 KiB blocks the write would cover and the bytes of each that come from the image.
      type: list
      elements: dict
      returned: check mode, for a device that would be written
      sample: [{"start": "00000000", "end": "0000FFFF", "data_start": "00000000", "data_end": "0000FFFF"}]
      contains:
        start:
          description: The block's first address (hex).
          type: str
        end:
          description: The block's last address (hex).
          type: str
        data_start:
          description: The first address of the block whose byte comes from the image.
          type: str
          returned: when the image covers part of the block or all of it
        data_end:
          description: The last address of the block whose byte comes from the image.
          type: str
          returned: when the image covers part of the block or all of it
    verified:
      description: With I(verify), whether the device's ROM matched the image before any write.
      type: bool
      returned: when the device was verified
    history_error:
      description:
        - Why romtool-cli could not record the operation in its history on the host; the
          operation itself is not affected.
      type: str
      returned: when the history could not be written
      sample: "cannot open /root/.local/state/romtool/history.jsonl: Permission denied"
    outcome:
      description:
        - romtool-cli's outcome (C(updated), C(device-write-failed), C(file-not-for-device), ...);
          null where romtool-cli names none (its refusals and dry runs).
      type: str
      sample: updated
    result:
      description: The class of romtool-cli's exit code (C(ok), C(refused), C(device-write-failed), ...).
      type: str
      sample: ok
    exit_code:
      description: romtool-cli's exit code.
      type: int
      sample: 0
    message:
      description: romtool-cli's message; null when it printed none (a dry run).
      type: str
      sample: ファームウェアの更新を完了しました.
exit_code:
  description:
    - romtool-cli's exit code of the first device that failed, or of the run that stopped
      the task (C(inspect) of the image, C(list)); 0 when none failed.
    - Null when the task failed without romtool-cli's answer (romtool-cli missing, a
      folder that could not be made, an I(sha256) of another algorithm).
  returned: always
  type: int
  sample: 0
result:
  description:
    - The class of that exit code (C(ok), C(refused), C(device-write-failed),
      C(digest-mismatch), ...); null when romtool-cli gave none.
  returned: always
  type: str
  sample: ok
msg:
  description: What happened, or each failed device with romtool-cli's message.
  returned: always
  type: str
  sample: 2 updated, 1 skipped
diff:
  description:
    - In diff mode, one entry per device written (or in check mode, that would be), as
      Ansible shows a diff. Each holds the versions before and after, a line per region
      (C(bios), C(card_if)) with its version; a ROM written again because it differed from
      the image also has a C(rom) line.
  returned: diff mode
  type: list
  elements: dict
  contains:
    before_header:
      description: The device's address, model and node.
      type: str
      sample: 0:0:1:0 QOR-720KX /dev/sg0
    after_header:
      description: The device's address, model and node.
      type: str
      sample: 0:0:1:0 QOR-720KX /dev/sg0
    before:
      description: The versions before.
      type: str
      sample: "bios: 1.00\ncard_if: 1.00\n"
    after:
      description: The versions after.
      type: str
      sample: "bios: 1.10\ncard_if: 1.20\n"
'''

import datetime
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.navir.romtool.plugins.module_utils import romtool_cli as rc


class CliFailed(Exception):
    """The task fails with this message and the CLI's exit code."""

    def __init__(self, msg, exit_code=None, result=None):
        super(CliFailed, self).__init__(msg)
        self.exit_code = exit_code
        self.result = result


class BackupFolder(object):
    """The backup folder, made only when a backup is about to be saved in it; the folders
    it made and that hold no backup at the end are removed again."""

    def __init__(self, path):
        self.path = path
        self.made = []

    def ensure(self):
        missing = rc.missing_dirs(self.path, os.path.isdir)
        if missing:
            os.makedirs(self.path, 0o700)
            self.made.extend(missing)

    def tidy(self):
        for folder in reversed(self.made):
            try:
                os.rmdir(folder)
            except OSError:
                break  # a backup is in it, so in every folder around it too


def run(module, argv):
    code, out, err = module.run_command(argv, check_rc=False)
    try:
        return rc.parse_output(code, out, err)
    except rc.CliOutputError as e:
        raise CliFailed(str(e), exit_code=code)


def cli_path(module):
    cli = module.params['romtool_cli']
    if os.sep in cli:
        return cli
    found = module.get_bin_path(cli)
    if not found:
        raise CliFailed('%s was not found on the managed host\'s PATH (set romtool_cli)' % cli)
    return found


def missing_image_hint(module, outcome):
    """In check mode an image on the host may be one that an earlier task would copy."""
    if module.check_mode and module.params['remote_src'] and outcome == 'file-not-found':
        return (' (in check mode no earlier task copies files: give src as the image on the '
                'control machine, without remote_src)')
    return ''


def update_one(module, cli, selector, fact, every_device, folder, sha256):
    p = module.params
    check = module.check_mode

    def backup_for():
        if check:
            return None
        if not p['backup']:
            return False
        address = (fact or {}).get('address') or selector
        name = rc.backup_file_name((fact or {}).get('model'), address, datetime.datetime.now())
        folder.ensure()
        return rc.free_backup_path(folder.path, name, os.path.lexists)

    def update(reinstall=False):
        obj = run(module, rc.update_argv(cli, p['src'], selector, allow_older=p['allow_older'],
                                         force=p['force'], backup=backup_for(), sha256=sha256,
                                         dry_run=check, reinstall=reinstall))
        entry = rc.read_update(obj, check, every_device, os.path.lexists)
        if entry['before'] is None:
            entry['before'] = rc.versions_of_fact(fact)
        if entry['message']:
            entry['message'] += missing_image_hint(module, entry['outcome'])
        entry.setdefault('selector', selector)
        return entry

    entry = update()
    if entry['action'] == rc.ACTION_CURRENT and p['verify']:
        verified = run(module, rc.verify_argv(cli, p['src'], selector, sha256))
        state = rc.read_verify(verified)
        if state == 'differs':
            entry = update(reinstall=True)
            entry['verified'] = False
        elif state == 'match':
            entry['verified'] = True
        else:
            entry = rc.failed_verify_entry(entry, verified)
    return entry


def update_all(module, entries):
    """Every device the task names, each one's entry in `entries` as soon as it is done."""
    p = module.params
    try:
        sha256 = rc.normalize_sha256(p['sha256'])
    except ValueError as e:
        raise CliFailed(str(e))
    cli = cli_path(module)
    if sha256:
        # The image is the approved one before any device is looked at.
        inspected = run(module, rc.inspect_argv(cli, p['src'], sha256))
        if inspected.get('exitCode') != rc.EXIT_OK:
            raise CliFailed(rc.inspect_message(inspected) +
                            missing_image_hint(module, inspected.get('outcome')),
                            inspected.get('exitCode'), inspected.get('result'))

    listed = run(module, rc.list_argv(cli))
    if rc.list_failed(listed):
        raise CliFailed(listed.get('message') or 'romtool-cli list failed',
                        listed.get('exitCode'), listed.get('result'))
    devices = rc.device_facts(listed)
    every_device = not p['device']
    if every_device and not devices:
        raise CliFailed(listed.get('message') or 'no supported device is attached',
                        listed.get('exitCode'), listed.get('result'))

    backup_dir = p['backup_dir']
    if not module.check_mode and p['backup'] and not backup_dir:
        backup_dir = rc.default_backup_dir(rc.history_path(run(module, rc.history_argv(cli))))
        if not backup_dir:
            raise CliFailed('romtool-cli names no history folder: set backup_dir')
    folder = BackupFolder(backup_dir)

    if every_device:
        # By address, the place that names a device whatever order a search finds it in.
        targets = [(d['address'] or d['node'], d) for d in devices]
    else:
        targets = [(p['device'], rc.find_device(devices, p['device']))]
    try:
        for selector, fact in targets:
            entries.append(update_one(module, cli, selector, fact, every_device, folder,
                                      sha256))
    finally:
        folder.tidy()

    after = None
    if not module.check_mode and rc.wrote_any(entries):
        relisted = run(module, rc.list_argv(cli))
        after = rc.device_facts(relisted)
    rc.set_after(entries, after, module.check_mode)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type='path', required=True),
            remote_src=dict(type='bool', default=False),
            device=dict(type='str'),
            allow_older=dict(type='bool', default=False),
            force=dict(type='bool', default=False),
            backup=dict(type='bool', default=True),
            backup_dir=dict(type='path'),
            sha256=dict(type='str'),
            verify=dict(type='bool', default=False),
            romtool_cli=dict(type='path', default=rc.DEFAULT_CLI),
        ),
        supports_check_mode=True,
    )
    entries = []
    error = None
    try:
        update_all(module, entries)
    except CliFailed as e:
        error = (str(e), e.exit_code, e.result)
    except OSError as e:
        error = ('%s' % e, None, None)
    if error is not None:
        rc.set_after(entries, None, module.check_mode)
    result = rc.task_result(entries, error, diff=module._diff)
    if result.pop('failed'):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
