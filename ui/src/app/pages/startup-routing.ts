import { Router } from '@angular/router';
import { firstValueFrom } from 'rxjs';

import { CmdService } from '../core/cmd.service';

/**
 * Start-up routing (`check_platform_and_permissions`): home on any platform other
 * than macOS; on macOS home when the Accessibility permission is granted, else the guide.
 */
export async function checkPlatformAndPermissions(
  cmd: CmdService,
  router: Router,
  logPermission = false,
): Promise<void> {
  let plat: string;
  try {
    plat = await firstValueFrom(cmd.get_plat());
  } catch (error) {
    console.error('获取平台信息失败:', error);
    await router.navigate(['/accessibility']);
    return;
  }
  if (plat !== 'MacOs') {
    await router.navigate(['/home']);
    return;
  }
  try {
    const granted = await firstValueFrom(cmd.check_accessibility_permission());
    if (logPermission) {
      console.log('检查辅助功能权限结果:', granted);
    }
    await router.navigate([granted === true ? '/home' : '/accessibility']);
  } catch (error) {
    console.error('检查辅助功能权限失败:', error);
    await router.navigate(['/accessibility']);
  }
}
