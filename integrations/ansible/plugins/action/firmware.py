# -*- coding: utf-8 -*-
# The firmware module's controller half: an image on the control machine goes to the
# task's temporary folder on the managed host, the module runs on that copy, and the copy
# goes away with the folder. The transfer is no change to the host, so it is made in check
# mode too: a dry run on a host that has never seen the image checks that very image.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        if task_vars is None:
            task_vars = dict()
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp

        args = self._task.args.copy()
        try:
            source = args.get('src')
            if not source:
                raise AnsibleActionFail('src is required: the .zfw image to write')
            if not boolean(args.get('remote_src', False), strict=False):
                try:
                    local = self._loader.get_real_file(
                        self._find_needle('files', os.path.expanduser(source)), decrypt=True)
                except AnsibleError as e:
                    raise AnsibleActionFail(to_text(e))
                # Under its own name: romtool-cli's messages and history name the file.
                remote = self._connection._shell.join_path(self._connection._shell.tmpdir,
                                                           os.path.basename(local))
                self._transfer_file(local, remote)
                self._fixup_perms2((self._connection._shell.tmpdir, remote))
                args['src'] = remote
            result.update(self._execute_module(module_name='navir.romtool.firmware',
                                               module_args=args, task_vars=task_vars))
        except AnsibleActionFail as e:
            # The module's result keys, as when the module itself fails before any device.
            result.update(e.result)
            result.update(devices=[], exit_code=None, result=None, changed=False)
        except AnsibleAction as e:
            result.update(e.result)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
