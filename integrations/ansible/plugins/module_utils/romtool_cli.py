# -*- coding: utf-8 -*-
# romtool-cli as the collection's modules see it: the command lines they run and what they
# make of the one JSON object each run prints. Nothing here runs a program or touches a
# file, so every function is tested without Ansible and without a device.
#
# Every decision about a device (is the file meant for it, is it older, the same, may it be
# written) is romtool-cli's: the functions below read its typed answers (exit code,
# "result", "outcome", "versions[].step") and never its message texts.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re

DEFAULT_CLI = 'romtool-cli'

# romtool-cli's exit codes that the modules tell apart.
EXIT_OK = 0
EXIT_NO_DEVICE = 3
EXIT_WRONG_DEVICE = 5
EXIT_MISMATCH = 8
EXIT_REFUSED = 15

# What the firmware module did with one device.
ACTION_UPDATED = 'updated'            # written, waited for and read back
ACTION_WOULD_UPDATE = 'would-update'  # check mode: the dry run passed every check
ACTION_CURRENT = 'current'            # it carries the image's versions: left alone
ACTION_SKIPPED = 'skipped'            # the image is not meant for it
ACTION_FAILED = 'failed'              # refused or failed: the CLI's message says why

REGION_KEYS = {0: 'bios', 2: 'card_if'}


class CliOutputError(Exception):
    """A romtool-cli run that printed no JSON object: it did not run as the modules expect."""


def parse_output(rc, stdout, stderr=''):
    """The JSON object of a `romtool-cli --json` run with exit code `rc`.

    Raises CliOutputError when standard output holds no JSON object (the program is
    missing, crashed, or is not romtool-cli)."""
    text = (stdout or '').strip()
    try:
        obj = json.loads(text) if text else None
    except ValueError:
        obj = None
    if not isinstance(obj, dict):
        tail = (stderr or '').strip().splitlines()[-5:]
        raise CliOutputError('romtool-cli exited with %d and printed no JSON result%s' %
                             (rc, (': ' + ' | '.join(tail)) if tail else ''))
    obj.setdefault('exitCode', rc)
    return obj


def normalize_sha256(value):
    """The expected digest as romtool-cli takes it: `HEX` from `HEX` or `sha256:HEX`.

    Whether HEX is a well-formed digest is romtool-cli's to say; only another algorithm's
    prefix is refused here, since nothing but SHA-256 is compared."""
    if value is None:
        return None
    text = value.strip()
    algorithm, sep, digest = text.partition(':')
    if sep:
        if algorithm.lower() != 'sha256':
            raise ValueError('sha256 takes a SHA-256 digest (HEX or sha256:HEX), not %s' %
                             algorithm)
        text = digest.strip()
    return text


def list_argv(cli):
    return [cli, '--json', 'list']


def history_argv(cli):
    return [cli, '--json', 'history', '--last', '1']


def update_argv(cli, src, device, allow_older=False, force=False, backup=None, sha256=None,
                dry_run=False, reinstall=False):
    """The update of one device: `device` is what --device takes (address, node or index).

    `backup` is the new file for the device's ROM, or False for none (--no-backup); None
    leaves romtool-cli's own choice (a dry run names no file)."""
    argv = [cli, '--json', '--device', device, 'update', '--yes']
    if dry_run:
        argv.append('--dry-run')
    if allow_older:
        argv.append('--allow-older')
    if reinstall:
        argv.append('--allow-reinstall')
    if force:
        argv.append('--force')
    if backup is False:
        argv.append('--no-backup')
    elif backup:
        argv.extend(['--backup', backup])
    if sha256:
        argv.extend(['--sha256', sha256])
    argv.extend(['--', src])
    return argv


def verify_argv(cli, src, device, sha256=None):
    argv = [cli, '--json', '--device', device, 'verify']
    if sha256:
        argv.extend(['--sha256', sha256])
    argv.extend(['--', src])
    return argv


def inspect_argv(cli, src, sha256=None):
    argv = [cli, '--json', 'inspect']
    if sha256:
        argv.extend(['--sha256', sha256])
    argv.extend(['--', src])
    return argv


def inspect_message(inspect_obj):
    """Why an `inspect` run refused the file: its message, else the file's problem."""
    problem = (inspect_obj.get('file') or {}).get('problem')
    return '%s: %s (%s, exit %s)' % (
        (inspect_obj.get('file') or {}).get('path') or 'romtool-cli inspect',
        inspect_obj.get('message') or problem or 'refused', inspect_obj.get('result'),
        inspect_obj.get('exitCode'))


def device_facts(list_obj):
    """The devices of a `list` result, one dict each; none when no device is attached."""
    facts = []
    for d in list_obj.get('devices') or []:
        facts.append({
            'index': d.get('index'),
            'address': d.get('address'),
            'node': d.get('node'),
            'model': d.get('model'),
            'product_code': d.get('productCode'),
            'bios_version': d.get('biosVersion'),
            'card_if_version': d.get('cardIfVersion'),
            'can_update': d.get('canUpdate'),
            'busy': d.get('busy'),
            'information_read': d.get('informationRead'),
        })
    return facts


def list_failed(list_obj):
    """True when a `list` result is a failure; no device attached is an empty list."""
    code = list_obj.get('exitCode')
    return code not in (EXIT_OK, EXIT_NO_DEVICE)


def history_path(history_obj):
    return history_obj.get('path')


def rotated_history_path(history_obj):
    """The rotated history file beside the history (its oldest records); None when there is
    none."""
    return history_obj.get('rotated')


def default_backup_dir(history_file):
    """The window's backup folder: `backups` beside the history."""
    if not history_file:
        return None
    return os.path.join(os.path.dirname(history_file), 'backups')


def backup_file_name(model, address, when):
    """A backup's name as `update --all` gives it: <product>-backup-<date>-<time>-<address>.zfw."""
    product = re.sub(r'[^A-Za-z0-9._-]', '_', model or 'device')
    place = re.sub(r'[^A-Za-z0-9._-]', '_', address or 'device')
    return '%s-backup-%s-%s.zfw' % (product, when.strftime('%Y%m%d-%H%M%S'), place)


def free_backup_path(directory, name, exists):
    """`directory/name`, or with -2, -3, ... before .zfw while `exists` says it is taken:
    a backup never replaces a file."""
    path = os.path.join(directory, name)
    stem, ext = os.path.splitext(path)
    n = 2
    while exists(path):
        path = '%s-%d%s' % (stem, n, ext)
        n += 1
    return path


def missing_dirs(path, isdir):
    """The folders from `path` up that `isdir` says are missing, the outermost first: the
    ones a makedirs of `path` creates."""
    missing = []
    path = os.path.normpath(path)
    while path and not isdir(path):
        missing.insert(0, path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    return missing


def find_device(devices, selector):
    """The device fact `selector` names by address, node or index; None when none does."""
    for d in devices:
        if selector in (d.get('address'), d.get('node'), str(d.get('index'))):
            return d
    return None


def versions_of_device(device):
    """{'bios': ..., 'card_if': ...} of a device object of an update or verify result."""
    if not device:
        return None
    return {'bios': device.get('biosVersion'), 'card_if': device.get('cardIfVersion')}


def versions_of_fact(fact):
    if not fact:
        return None
    return {'bios': fact.get('bios_version'), 'card_if': fact.get('card_if_version')}


def _file_versions(obj):
    versions = obj.get('versions')
    if not versions:
        return None
    out = {}
    for step in versions:
        key = REGION_KEYS.get(step.get('region'), 'region%s' % step.get('region'))
        out[key] = step.get('file')
    return out


def _carries_image(obj):
    """True when the update was refused because the device carries the image's versions."""
    if obj.get('outcome') == 'refused-same':
        return True
    versions = obj.get('versions') or []
    return (obj.get('exitCode') == EXIT_REFUSED and 'outcome' not in obj and bool(versions) and
            all(step.get('step') == 'same' for step in versions))


def _blocks(obj):
    blocks = []
    for b in obj.get('blocks') or []:
        block = {'start': b.get('start'), 'end': b.get('end')}
        if 'dataStart' in b:
            block['data_start'] = b.get('dataStart')
            block['data_end'] = b.get('dataEnd')
        blocks.append(block)
    return blocks


def read_update(obj, dry_run, every_device, exists=None):
    """One device's entry of the firmware module's result from an `update` result.

    `every_device`: the device was not named but taken as one of all attached, so an image
    that is not meant for it skips it instead of failing. `exists(path)` says whether the
    backup romtool-cli names is on the host; a backup left there, also by a write that
    failed, changes the host."""
    code = obj.get('exitCode')
    device = obj.get('device') or {}
    entry = {
        'address': device.get('address'),
        'node': device.get('node'),
        'model': device.get('productName'),
        'product_code': device.get('productCode'),
        'before': versions_of_device(device) if device else None,
        'after': None,
        'file_versions': _file_versions(obj),
        'backup': None if dry_run or not obj.get('backup') else obj.get('backup'),
        'outcome': obj.get('outcome'),
        'result': obj.get('result'),
        'exit_code': code,
        'message': obj.get('message'),
        'changed': False,
        'failed': False,
    }
    if obj.get('historyError'):
        entry['history_error'] = obj.get('historyError')
    if code == EXIT_OK and dry_run and obj.get('dryRun'):
        entry['action'] = ACTION_WOULD_UPDATE
        entry['changed'] = True
        entry['blocks'] = _blocks(obj)
    elif code == EXIT_OK and not dry_run:
        entry['action'] = ACTION_UPDATED
        entry['changed'] = True
    elif _carries_image(obj):
        entry['action'] = ACTION_CURRENT
        entry['backup'] = None
    elif code == EXIT_WRONG_DEVICE and every_device:
        entry['action'] = ACTION_SKIPPED
    else:
        entry['action'] = ACTION_FAILED
        entry['failed'] = True
    if entry['backup'] and exists is not None and not exists(entry['backup']):
        entry['backup'] = None
    if entry['backup']:
        entry['changed'] = True
    return entry


def read_verify(obj):
    """'match', 'differs' (the ROM is not the image: write it again) or 'failed'."""
    code = obj.get('exitCode')
    if code == EXIT_OK:
        return 'match'
    if code == EXIT_MISMATCH and obj.get('outcome') == 'verification-mismatch':
        return 'differs'
    return 'failed'


def failed_verify_entry(entry, obj):
    """`entry` (a device that carries the image's versions) failed by its verify result."""
    failed = dict(entry)
    failed.update({
        'action': ACTION_FAILED,
        'failed': True,
        'changed': False,
        'outcome': obj.get('outcome'),
        'result': obj.get('result'),
        'exit_code': obj.get('exitCode'),
        'message': obj.get('message'),
    })
    return failed


def versions_brought(before, file_versions):
    """The versions a device would carry after the image is written: the image's for the
    regions it has, the device's own for the others."""
    if before is None:
        return None
    after = dict(before)
    after.update(dict((k, v) for k, v in (file_versions or {}).items() if k in after))
    return after


def set_after(entries, devices_after, dry_run):
    """Each entry's versions after the run: read again when a write ran; in check mode
    those the image would bring to a device that would be written; else as before."""
    for entry in entries:
        if entry.get('action') == ACTION_WOULD_UPDATE:
            entry['after'] = versions_brought(entry.get('before'), entry.get('file_versions'))
            continue
        if dry_run or entry.get('action') in (ACTION_CURRENT, ACTION_SKIPPED):
            entry['after'] = entry.get('before')
            continue
        fact = find_device(devices_after or [], entry.get('address')) if entry.get('address') \
            else None
        entry['after'] = versions_of_fact(fact)
    return entries


def wrote_any(entries):
    """True when a device may have been written (a write ran, whether or not it ended well)."""
    return any(e.get('action') == ACTION_UPDATED or
               (e.get('action') == ACTION_FAILED and e.get('before') is not None)
               for e in entries)


def _versions_text(versions, verified):
    if versions is None:
        text = 'versions: could not be read\n'
    else:
        text = ''.join('%s: %s\n' % (key, versions[key]) for key in sorted(versions))
    if verified is not None:
        text += 'rom: %s\n' % ('the image' if verified else 'differs from the image')
    return text


def diffs(entries):
    """Ansible's diff of the devices that were written (or would be in check mode): their
    versions before and after; a ROM rewritten because it differed from the image says so."""
    out = []
    for e in entries:
        if e.get('action') not in (ACTION_UPDATED, ACTION_WOULD_UPDATE):
            continue
        where = ' '.join(x for x in (e.get('address') or e.get('selector'), e.get('model'),
                                     e.get('node')) if x)
        verified = e.get('verified')
        out.append({
            'before_header': where,
            'after_header': where,
            'before': _versions_text(e.get('before'), verified),
            'after': _versions_text(e.get('after'), True if verified is False else None),
        })
    return out


def failure_message(entry):
    """The task's message for one failed device: where, romtool-cli's message, its class."""
    where = entry.get('address') or entry.get('selector') or 'romtool-cli'
    text = entry.get('message') or 'failed'
    msg = '%s: %s (%s, exit %s)' % (where, text, entry.get('result'), entry.get('exit_code'))
    if entry.get('backup'):
        msg += '; backup of its ROM: %s' % entry['backup']
    return msg


def summarize(entries):
    """(changed, failed, msg, exit_code) of the whole task from its devices' entries."""
    changed = any(e.get('changed') for e in entries)
    failures = [e for e in entries if e.get('failed')]
    if failures:
        return (changed, True, '; '.join(failure_message(e) for e in failures),
                failures[0].get('exit_code'))
    counts = {}
    for e in entries:
        counts[e.get('action')] = counts.get(e.get('action'), 0) + 1
    if not entries:
        msg = 'no attached device is one the image is meant for'
    else:
        msg = ', '.join('%d %s' % (counts[a], a) for a in
                        (ACTION_UPDATED, ACTION_WOULD_UPDATE, ACTION_CURRENT, ACTION_SKIPPED)
                        if a in counts)
    return changed, False, msg, EXIT_OK


def task_result(entries, error=None, diff=False):
    """The firmware task's whole result: what it returns, and 'failed'.

    `error` is (msg, exit_code, result) of a failure that stopped the task before or
    between its devices (exit_code and result None when romtool-cli gave none); the devices
    handled until then are in the result all the same."""
    changed, failed, msg, exit_code = summarize(entries)
    failures = [e for e in entries if e.get('failed')]
    result = failures[0].get('result') if failures else 'ok'
    if error is not None:
        msg, exit_code, result = error
        failed = True
    out = {
        'changed': changed,
        'failed': failed,
        'msg': msg,
        'exit_code': exit_code,
        'result': result,
        'devices': [dict((k, v) for k, v in e.items() if k != 'selector') for e in entries],
    }
    if diff:
        out['diff'] = diffs(entries)
    return out
