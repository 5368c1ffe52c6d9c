import { Injectable, inject } from '@angular/core';
import { firstValueFrom } from 'rxjs';

import { APP_BRIDGE, requireBridge } from '../../bridge/bridge';
import { CmdService } from './cmd.service';
import { LoadingService } from './loading.service';
import { PickedFile, SelectedTransferFilesResult } from './models';

/** File and folder pickers. */
@Injectable({ providedIn: 'root' })
export class FsService {
  private readonly bridge = inject(APP_BRIDGE);
  private readonly cmd = inject(CmdService);
  private readonly loading = inject(LoadingService);

  /** Lets the user pick one file; both fields are empty when nothing was picked. */
  async file_select(): Promise<PickedFile> {
    try {
      this.loading.show();
      const picked = await requireBridge(this.bridge).plugins.dialog.open({
        multiple: false,
        directory: false,
      });
      this.loading.hide();
      if (typeof picked === 'string' && picked) {
        const normalised = picked.replace(/\\/g, '/');
        return { path: picked, name: normalised.substring(normalised.lastIndexOf('/') + 1) };
      }
      console.log('No file selected');
      return { path: '', name: '' };
    } catch (error) {
      this.loading.hide();
      console.error('选择应用程序文件失败:', error);
      return { path: '', name: '' };
    }
  }

  /** Lets the user pick up to maxFiles files; passes the failure "file_limit" on. */
  async files_select(maxFiles: number): Promise<SelectedTransferFilesResult> {
    try {
      const answer = await firstValueFrom(this.cmd.select_transfer_files(maxFiles));
      return answer ?? { files: [], truncated: false };
    } catch (error) {
      if (String(error).includes('file_limit')) {
        throw error;
      }
      console.error('选择传输文件失败:', error);
      return { files: [], truncated: false };
    }
  }

  /** Lets the user pick one folder; an empty text when nothing was picked. */
  async directory_select(defaultPath?: string): Promise<string> {
    try {
      const picked = await requireBridge(this.bridge).plugins.dialog.open({
        multiple: false,
        directory: true,
        defaultPath: defaultPath || undefined,
      });
      return typeof picked === 'string' ? picked : '';
    } catch (error) {
      console.error('选择文件接收目录失败:', error);
      return '';
    }
  }
}
