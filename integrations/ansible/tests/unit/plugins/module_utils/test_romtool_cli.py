# -*- coding: utf-8 -*-
# The modules' pure half: command lines, and what the JSON romtool-cli prints means for a
# device. The JSON objects are romtool-cli's own output for each case, shortened to the
# keys the modules read.
#
# Run: PYTHONPATH=<dir holding ansible_collections> python3 -m unittest \
#        ansible_collections.navir.romtool.tests.unit.plugins.module_utils.test_romtool_cli

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import datetime
import json
import unittest

from ansible_collections.navir.romtool.plugins.module_utils import romtool_cli as rc
from ansible_collections.navir.romtool.tests.unit.plugins.modules import return_keys

DEVICE_100 = {"present": True, "productName": "QOR-720KX", "productCode": "07200001",
              "biosVersion": "1.00", "cardIfVersion": "1.00", "canUpdate": True,
              "address": "0:0:2:0", "node": "/dev/sg1"}
DEVICE_508 = dict(DEVICE_100, productName="QOR-508", address="0:0:3:0", node="/dev/sg2")
NEWER = [{"region": 0, "name": "BIOS", "device": "1.00", "file": "1.10", "step": "newer"},
         {"region": 2, "name": "カードI/F", "device": "1.00", "file": "1.20", "step": "newer"}]
SAME = [{"region": 0, "name": "BIOS", "device": "1.10", "file": "1.10", "step": "same"},
        {"region": 2, "name": "カードI/F", "device": "1.20", "file": "1.20", "step": "same"}]
OLDER = [{"region": 0, "name": "BIOS", "device": "1.10", "file": "0.90", "step": "older"},
         {"region": 2, "name": "カードI/F", "device": "1.20", "file": "1.20", "step": "same"}]

UPDATED = {"command": "update", "device": DEVICE_100, "versions": NEWER, "backup": "/b/bk.zfw",
           "outcome": "updated", "message": "ファームウェアの更新を完了しました.",
           "exitCode": 0, "result": "ok"}
DRY_RUN = {"command": "update", "device": DEVICE_100, "versions": NEWER,
           "backup": "QOR-720KX-backup-20261215-185354.zfw",
           "blocks": [{"start": "00000000", "end": "0000FFFF", "dataStart": "00000000",
                       "dataEnd": "0000FFFF"},
                      {"start": "00010000", "end": "0001FFFF"}],
           "dryRun": True, "exitCode": 0, "result": "ok"}
REFUSED_SAME = {"command": "update", "device": DEVICE_100, "versions": SAME,
                "message": "ファイルのファームウェアは機器と同じバージョンです. "
                           "(--allow-reinstall writes it)",
                "exitCode": 15, "result": "refused"}
REFUSED_OLDER = {"command": "update", "device": DEVICE_100, "versions": OLDER,
                 "message": "ファイルのファームウェアは機器のものより古いです. "
                            "(--allow-older writes it)",
                 "exitCode": 15, "result": "refused"}
REFUSED_NO_UPDATES = {"command": "update", "device": dict(DEVICE_100, canUpdate=False),
                      "message": "この機器は更新を受け付けません.",
                      "exitCode": 15, "result": "refused"}
NOT_FOR_DEVICE = {"command": "update", "device": DEVICE_508, "outcome": "file-not-for-device",
                  "message": "この機器用のファイルではありません.",
                  "exitCode": 5, "result": "file-not-for-device"}
WRITE_FAILED = {"command": "update", "device": DEVICE_100, "versions": NEWER,
                "backup": "/b/bk-0_0_2_0.zfw", "outcome": "device-write-failed",
                "message": "機器への書き込みに失敗しました.",
                "exitCode": 6, "result": "device-write-failed"}
NO_SUCH_DEVICE = {"command": "update", "message": "no supported device is '0:0:9:0'",
                  "devices": [], "exitCode": 3, "result": "no-device"}
USAGE = {"command": None, "message": "The following arguments were not expected: --sha256",
         "exitCode": 2, "result": "usage-error"}
SAVE_FAILED = {"command": "update", "device": DEVICE_100, "versions": NEWER,
               "outcome": "save-failed", "message": "ファイルに保存できませんでした.",
               "exitCode": 10, "result": "save-failed"}
DIGEST = {"command": "update", "outcome": "digest-mismatch", "message": "digest differs",
          "exitCode": 17, "result": "digest-mismatch"}


class ParseOutput(unittest.TestCase):
    def test_the_object_printed(self):
        obj = rc.parse_output(6, json.dumps(WRITE_FAILED) + '\n')
        self.assertEqual(obj['result'], 'device-write-failed')
        self.assertEqual(obj['exitCode'], 6)

    def test_exit_code_from_the_process_when_the_object_lacks_it(self):
        self.assertEqual(rc.parse_output(3, '{"command":"list"}')['exitCode'], 3)

    def test_no_object_is_an_error_naming_the_exit_code_and_stderr(self):
        for stdout in ('', 'Segmentation fault', '[1, 2]', '"ok"', '{"command": '):
            with self.assertRaises(rc.CliOutputError) as caught:
                rc.parse_output(134, stdout, 'line 1\nAddressSanitizer: SEGV\n')
            self.assertIn('134', str(caught.exception))
            self.assertIn('AddressSanitizer: SEGV', str(caught.exception))


class Sha256(unittest.TestCase):
    def test_forms(self):
        digest = 'c67f70668c814cb85b5f940e52dc819126a03c6fd37595969d24a3f81f199a06'
        for given, expected in ((digest, digest), ('sha256:' + digest, digest),
                                (' SHA256: ' + digest + ' ', digest), (None, None)):
            self.assertEqual(rc.normalize_sha256(given), expected, given)

    def test_another_algorithm_is_refused(self):
        for given in ('md5:0123', 'sha1:abcd'):
            with self.assertRaises(ValueError):
                rc.normalize_sha256(given)


class CommandLines(unittest.TestCase):
    def test_update_options_map_to_the_cli_flags(self):
        cases = [
            (dict(), []),
            (dict(allow_older=True), ['--allow-older']),
            (dict(force=True), ['--force']),
            (dict(reinstall=True), ['--allow-reinstall']),
            (dict(dry_run=True), ['--dry-run']),
            (dict(backup=False), ['--no-backup']),
            (dict(backup='/b/x.zfw'), ['--backup', '/b/x.zfw']),
            (dict(sha256='ab12'), ['--sha256', 'ab12']),
        ]
        for kwargs, flags in cases:
            argv = rc.update_argv('/bin/cli', '-odd.zfw', '0:0:1:0', **kwargs)
            self.assertEqual(argv[:6], ['/bin/cli', '--json', '--device', '0:0:1:0', 'update',
                                        '--yes'], kwargs)
            self.assertEqual(argv[6:-2], flags, kwargs)
            # A file name never reads as an option.
            self.assertEqual(argv[-2:], ['--', '-odd.zfw'], kwargs)

    def test_verify_and_inspect_pass_the_digest(self):
        self.assertEqual(rc.verify_argv('c', 'f.zfw', '/dev/sg1', 'ab'),
                         ['c', '--json', '--device', '/dev/sg1', 'verify', '--sha256', 'ab', '--',
                          'f.zfw'])
        self.assertEqual(rc.inspect_argv('c', 'f.zfw'), ['c', '--json', 'inspect', '--', 'f.zfw'])


class ReadUpdate(unittest.TestCase):
    # (name, result, dry run, every device) -> action, changed, failed, backup
    CASES = [
        ('written', UPDATED, False, True, 'updated', True, False, '/b/bk.zfw'),
        ('dry run', DRY_RUN, True, True, 'would-update', True, False, None),
        ('same versions', REFUSED_SAME, False, False, 'current', False, False, None),
        ('same versions, dry run', REFUSED_SAME, True, True, 'current', False, False, None),
        ('same versions with its outcome',
         dict(REFUSED_SAME, outcome='refused-same'), False, False, 'current', False, False, None),
        ('older', REFUSED_OLDER, False, True, 'failed', False, True, None),
        ('takes no updates', REFUSED_NO_UPDATES, False, True, 'failed', False, True, None),
        ('a refusal other than the versions, all same',
         dict(REFUSED_SAME, outcome='refused-mounted'), False, True, 'failed', False, True, None),
        ('not for it, among all', NOT_FOR_DEVICE, False, True, 'skipped', False, False, None),
        ('not for it, named', NOT_FOR_DEVICE, False, False, 'failed', False, True, None),
        # The backup it left changed the host.
        ('write failed', WRITE_FAILED, False, True, 'failed', True, True, '/b/bk-0_0_2_0.zfw'),
        ('saving the backup failed', SAVE_FAILED, False, True, 'failed', False, True, None),
        ('no such device', NO_SUCH_DEVICE, False, False, 'failed', False, True, None),
        ('usage error', USAGE, False, True, 'failed', False, True, None),
        ('digest differs', DIGEST, True, True, 'failed', False, True, None),
    ]

    def test_cases(self):
        for name, obj, dry_run, every, action, changed, failed, backup in self.CASES:
            entry = rc.read_update(obj, dry_run, every)
            self.assertEqual((entry['action'], entry['changed'], entry['failed'], entry['backup']),
                             (action, changed, failed, backup), name)
            self.assertEqual(entry['exit_code'], obj['exitCode'], name)
            self.assertEqual(entry['result'], obj['result'], name)

    def test_versions_and_device(self):
        entry = rc.read_update(UPDATED, False, True)
        self.assertEqual(entry['before'], {'bios': '1.00', 'card_if': '1.00'})
        self.assertEqual(entry['file_versions'], {'bios': '1.10', 'card_if': '1.20'})
        self.assertEqual((entry['address'], entry['node'], entry['model']),
                         ('0:0:2:0', '/dev/sg1', 'QOR-720KX'))
        self.assertEqual(entry['outcome'], 'updated')

    def test_dry_run_blocks(self):
        entry = rc.read_update(DRY_RUN, True, True)
        self.assertEqual(entry['blocks'], [
            {'start': '00000000', 'end': '0000FFFF', 'data_start': '00000000',
             'data_end': '0000FFFF'},
            {'start': '00010000', 'end': '0001FFFF'}])

    def test_a_backup_counts_only_when_it_is_on_the_host(self):
        on_host = {'/b/bk-0_0_2_0.zfw'}.__contains__
        entry = rc.read_update(WRITE_FAILED, False, True, on_host)
        self.assertEqual((entry['backup'], entry['changed']), ('/b/bk-0_0_2_0.zfw', True))
        entry = rc.read_update(dict(WRITE_FAILED, backup='/b/gone.zfw'), False, True, on_host)
        self.assertEqual((entry['backup'], entry['changed'], entry['failed']), (None, False, True))

    def test_history_error_kept(self):
        entry = rc.read_update(dict(UPDATED, historyError='cannot open h: Permission denied'),
                               False, True)
        self.assertEqual(entry['history_error'], 'cannot open h: Permission denied')
        self.assertNotIn('history_error', rc.read_update(UPDATED, False, True))

    def test_a_run_that_opened_no_device_has_no_versions(self):
        entry = rc.read_update(NO_SUCH_DEVICE, False, False)
        self.assertIsNone(entry['before'])
        self.assertIsNone(entry['address'])


class ReadVerify(unittest.TestCase):
    def test_cases(self):
        mismatch = {"command": "verify", "device": DEVICE_100, "exitCode": 8,
                    "outcome": "verification-mismatch", "result": "verification-mismatch"}
        for obj, state in (({"exitCode": 0, "outcome": "updated", "result": "ok"}, 'match'),
                           (mismatch, 'differs'),
                           (dict(mismatch, outcome='outside-range-changed'), 'failed'),
                           ({"exitCode": 9, "outcome": "device-read-failed"}, 'failed'),
                           (DIGEST, 'failed'), (USAGE, 'failed')):
            self.assertEqual(rc.read_verify(obj), state, obj)

    def test_failed_verify_keeps_the_device(self):
        entry = rc.read_update(REFUSED_SAME, False, True)
        failed = rc.failed_verify_entry(entry, {"exitCode": 9, "outcome": "device-read-failed",
                                                "result": "device-read-failed",
                                                "message": "機器からの読み出しに失敗しました."})
        self.assertEqual((failed['action'], failed['failed'], failed['exit_code']),
                         ('failed', True, 9))
        self.assertEqual(failed['before'], entry['before'])
        self.assertEqual(entry['action'], 'current')  # the entry given is left as it was


class Facts(unittest.TestCase):
    LIST = {"command": "list", "devices": [
        {"index": 0, "model": "QOR-720KX", "slot": 0, "address": "0:0:1:0", "node": "/dev/sg0",
         "busy": False, "used": False, "informationRead": True, "productCode": "07200001",
         "biosVersion": "1.00", "cardIfVersion": "1.00", "canUpdate": True},
        {"index": 1, "model": "QOR-508", "slot": 0, "address": "0:0:2:0", "node": "/dev/sg1",
         "busy": True, "used": False, "informationRead": False}],
        "exitCode": 0, "result": "ok"}

    def test_devices(self):
        facts = rc.device_facts(self.LIST)
        self.assertEqual(facts[0], {
            'index': 0, 'address': '0:0:1:0', 'node': '/dev/sg0', 'model': 'QOR-720KX',
            'product_code': '07200001', 'bios_version': '1.00', 'card_if_version': '1.00',
            'can_update': True, 'busy': False, 'information_read': True})
        self.assertEqual((facts[1]['busy'], facts[1]['information_read'],
                          facts[1]['bios_version']), (True, False, None))

    def test_no_device_is_an_empty_list_not_a_failure(self):
        none = {"command": "list", "devices": [], "message": "製品が見つかりません",
                "exitCode": 3, "result": "no-device"}
        self.assertEqual(rc.device_facts(none), [])
        self.assertFalse(rc.list_failed(none))
        self.assertFalse(rc.list_failed(self.LIST))
        self.assertTrue(rc.list_failed({"devices": [], "exitCode": 16, "result": "no-access"}))

    def test_find_device_by_address_node_or_index(self):
        facts = rc.device_facts(self.LIST)
        for selector, address in (('0:0:2:0', '0:0:2:0'), ('/dev/sg0', '0:0:1:0'),
                                  ('1', '0:0:2:0'), ('0:0:9:0', None), ('/dev/sg9', None)):
            found = rc.find_device(facts, selector)
            self.assertEqual(found and found['address'], address, selector)


class Backups(unittest.TestCase):
    def test_name_like_update_all(self):
        when = datetime.datetime(2026, 12, 15, 10, 46, 46)
        self.assertEqual(rc.backup_file_name('QOR-720KX', '0:0:2:0', when),
                         'QOR-720KX-backup-20261215-104646-0_0_2_0.zfw')
        self.assertEqual(rc.backup_file_name('QOR-508', '/dev/sg3', when),
                         'QOR-508-backup-20261215-104646-_dev_sg3.zfw')

    def test_a_taken_name_is_never_reused(self):
        taken = {'/b/x.zfw', '/b/x-2.zfw'}
        self.assertEqual(rc.free_backup_path('/b', 'x.zfw', taken.__contains__), '/b/x-3.zfw')
        self.assertEqual(rc.free_backup_path('/b', 'y.zfw', taken.__contains__), '/b/y.zfw')

    def test_folders_a_makedirs_would_create(self):
        there = {'/', '/var', '/var/backups'}.__contains__
        for path, missing in (('/var/backups', []),
                              ('/var/backups/romtool', ['/var/backups/romtool']),
                              ('/var/backups/a/b/', ['/var/backups/a', '/var/backups/a/b']),
                              ('/srv/x', ['/srv', '/srv/x'])):
            self.assertEqual(rc.missing_dirs(path, there), missing, path)

    def test_rotated_history(self):
        self.assertEqual(rc.rotated_history_path({'path': '/h/history.jsonl',
                                                  'rotated': '/h/history.1.jsonl'}),
                         '/h/history.1.jsonl')
        self.assertIsNone(rc.rotated_history_path({'path': '/h/history.jsonl', 'rotated': None}))

    def test_default_folder_beside_the_history(self):
        self.assertEqual(rc.default_backup_dir('/h/.local/state/romtool/history.jsonl'),
                         '/h/.local/state/romtool/backups')
        self.assertIsNone(rc.default_backup_dir(None))


class Summary(unittest.TestCase):
    def test_after_versions_read_again_only_for_written_devices(self):
        written = rc.read_update(UPDATED, False, True)
        failed = rc.read_update(WRITE_FAILED, False, True)
        current = rc.read_update(REFUSED_SAME, False, True)
        after = [{'address': '0:0:2:0', 'bios_version': '1.10', 'card_if_version': '1.20'}]
        rc.set_after([written, current], after, False)
        self.assertEqual(written['after'], {'bios': '1.10', 'card_if': '1.20'})
        self.assertEqual(current['after'], current['before'])
        rc.set_after([failed], [], False)  # gone after the write: unknown, not "as before"
        self.assertIsNone(failed['after'])
        self.assertTrue(rc.wrote_any([failed]))
        self.assertFalse(rc.wrote_any([current, rc.read_update(NO_SUCH_DEVICE, False, False)]))

    def test_dry_run_after_is_what_the_image_brings(self):
        entry = rc.read_update(DRY_RUN, True, True)
        current = rc.read_update(REFUSED_SAME, True, True)
        rc.set_after([entry, current], None, True)
        self.assertEqual(entry['before'], {'bios': '1.00', 'card_if': '1.00'})
        self.assertEqual(entry['after'], {'bios': '1.10', 'card_if': '1.20'})
        self.assertEqual(current['after'], current['before'])

    def test_an_image_of_one_region_brings_that_region_only(self):
        before = {'bios': '1.00', 'card_if': '1.00'}
        self.assertEqual(rc.versions_brought(before, {'card_if': '1.20'}),
                         {'bios': '1.00', 'card_if': '1.20'})
        self.assertEqual(rc.versions_brought(before, None), before)
        self.assertIsNone(rc.versions_brought(None, {'bios': '1.10'}))

    def test_failures_name_the_device_the_message_and_the_backup(self):
        entries = [rc.read_update(UPDATED, False, True), rc.read_update(WRITE_FAILED, False, True),
                   rc.read_update(NOT_FOR_DEVICE, False, True)]
        changed, failed, msg, code = rc.summarize(entries)
        self.assertEqual((changed, failed, code), (True, True, 6))
        self.assertIn('0:0:2:0: 機器への書き込みに失敗しました. (device-write-failed, exit 6)', msg)
        self.assertIn('/b/bk-0_0_2_0.zfw', msg)

    def test_success_counts_what_was_done(self):
        entries = [rc.read_update(UPDATED, False, True), rc.read_update(REFUSED_SAME, False, True),
                   rc.read_update(NOT_FOR_DEVICE, False, True)]
        self.assertEqual(rc.summarize(entries), (True, False, '1 updated, 1 current, 1 skipped', 0))
        self.assertEqual(rc.summarize([rc.read_update(REFUSED_SAME, False, True)])[:2],
                         (False, False))


class Diff(unittest.TestCase):
    def test_written_devices_show_versions_before_and_after(self):
        written = rc.read_update(UPDATED, False, True)
        failed = rc.read_update(WRITE_FAILED, False, True)
        skipped = rc.read_update(NOT_FOR_DEVICE, False, True)
        rc.set_after([written, failed, skipped],
                     [{'address': '0:0:2:0', 'bios_version': '1.10', 'card_if_version': '1.20'}],
                     False)
        self.assertEqual(rc.diffs([written, failed, skipped]), [{
            'before_header': '0:0:2:0 QOR-720KX /dev/sg1',
            'after_header': '0:0:2:0 QOR-720KX /dev/sg1',
            'before': 'bios: 1.00\ncard_if: 1.00\n',
            'after': 'bios: 1.10\ncard_if: 1.20\n'}])

    def test_check_mode_shows_the_versions_the_image_would_bring(self):
        entry = rc.read_update(DRY_RUN, True, True)
        rc.set_after([entry], None, True)
        (diff,) = rc.diffs([entry])
        self.assertEqual((diff['before'], diff['after']),
                         ('bios: 1.00\ncard_if: 1.00\n', 'bios: 1.10\ncard_if: 1.20\n'))

    def test_a_rom_written_again_says_it_differed(self):
        entry = rc.read_update(dict(UPDATED, versions=SAME), False, True)
        entry['verified'] = False
        entry['after'] = None  # could not be read after the write
        (diff,) = rc.diffs([entry])
        self.assertEqual(diff['before'], 'bios: 1.00\ncard_if: 1.00\nrom: differs from the image\n')
        self.assertEqual(diff['after'], 'versions: could not be read\nrom: the image\n')


class TaskResult(unittest.TestCase):
    """The firmware task's result, every key of it in the module's RETURN."""

    def entries(self, *cases):
        out = []
        for obj, dry_run, every in cases:
            out.append(rc.read_update(obj, dry_run, every))
        return out

    def test_success_failure_and_check_mode_are_documented(self):
        doc = return_keys.return_doc('firmware')
        verified = rc.read_update(REFUSED_SAME, False, True)
        verified['verified'] = True
        cases = [
            ('written', self.entries((UPDATED, False, True), (NOT_FOR_DEVICE, False, True)),
             None, True),
            ('failed write', self.entries((WRITE_FAILED, False, True)), None, False),
            ('history error',
             self.entries((dict(UPDATED, historyError='cannot open h'), False, True)), None,
             True),
            ('check mode', self.entries((DRY_RUN, True, True)), None, True),
            ('verified', [verified], None, False),
            ('stopped before any device', [], ('romtool-cli was not found', None, None), True),
            ('stopped by the list', [], ('no access', 16, 'no-access'), False),
        ]
        for name, entries, error, diff in cases:
            rc.set_after(entries, None, name == 'check mode')
            result = rc.task_result(entries, error, diff)
            self.assertEqual(return_keys.problems(result, doc), [], name)

    def test_a_key_the_documentation_lacks_is_found(self):
        doc = return_keys.return_doc('firmware')
        result = rc.task_result(self.entries((UPDATED, False, True)))
        result['devices'][0]['undocumented'] = 1
        del result['exit_code']
        self.assertEqual(return_keys.problems(result, doc),
                         ['devices[0].undocumented: not documented',
                          'exit_code: documented as always returned, missing'])

    def test_failure(self):
        result = rc.task_result(self.entries((UPDATED, False, True), (WRITE_FAILED, False, True)))
        self.assertEqual((result['failed'], result['changed'], result['exit_code'],
                          result['result']), (True, True, 6, 'device-write-failed'))
        self.assertNotIn('diff', result)
        self.assertNotIn('selector', result['devices'][0])
        stopped = rc.task_result(self.entries((UPDATED, False, True)),
                                 ('0:0:9:0: gone', 9, 'device-read-failed'))
        self.assertEqual((stopped['failed'], stopped['changed'], stopped['msg'],
                          stopped['exit_code'], stopped['result']),
                         (True, True, '0:0:9:0: gone', 9, 'device-read-failed'))
        self.assertEqual(len(stopped['devices']), 1)

    def test_success(self):
        result = rc.task_result(self.entries((REFUSED_SAME, False, True)))
        self.assertEqual((result['failed'], result['changed'], result['exit_code'],
                          result['result']), (False, False, 0, 'ok'))


if __name__ == '__main__':
    unittest.main()
