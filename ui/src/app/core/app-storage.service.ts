import { Injectable } from '@angular/core';

export const LICENSE_AGREED_STORAGE_KEY = 'license_agreed';

/** Keeps the terms-of-use consent flag in local storage. */
@Injectable({ providedIn: 'root' })
export class AppStorageService {
  setLicenseAgreed(agreed: boolean): void {
    try {
      localStorage.setItem(LICENSE_AGREED_STORAGE_KEY, String(agreed));
      console.log('许可证同意状态已保存:', agreed);
    } catch (error) {
      console.error('保存许可证状态失败:', error);
    }
  }

  isLicenseAgreed(): boolean {
    try {
      return localStorage.getItem(LICENSE_AGREED_STORAGE_KEY) === 'true';
    } catch (error) {
      console.error('检查许可证状态失败:', error);
      return false;
    }
  }

  clearLicenseAgreed(): void {
    try {
      localStorage.removeItem(LICENSE_AGREED_STORAGE_KEY);
      console.log('许可证同意状态已清除');
    } catch (error) {
      console.error('清除许可证状态失败:', error);
    }
  }
}
