import { Component, EventEmitter, Input, OnDestroy, OnInit, Output, inject } from '@angular/core';
import { Router } from '@angular/router';

import { CmdService } from '../../core/cmd.service';

const STATUS_INTERVAL_MS = 5000;
const PERMISSION_INTERVAL_MS = 5000;

/** The page header shared by the secondary pages. */
@Component({
  selector: 'app-header',
  templateUrl: './header.component.html',
  styleUrl: './header.component.css',
})
export class HeaderComponent implements OnInit, OnDestroy {
  private readonly cmd = inject(CmdService);
  private readonly router = inject(Router);

  @Input() title = 'Orvantis';
  @Input() logoSrc = './assets/logo/logo.svg';
  @Input() showConnectionStatus = true;
  @Input() showSettingsButton = true;
  @Input() showBackButton = false;
  @Input() centerTitle = false;
  @Input() enablePermissionCheck = true;

  @Output() readonly settingsClick = new EventEmitter<void>();
  @Output() readonly backClick = new EventEmitter<void>();

  isOnline = false;
  private statusTimer: ReturnType<typeof setInterval> | undefined;
  private permissionTimer: ReturnType<typeof setInterval> | undefined;
  private destroyed = false;

  ngOnInit(): void {
    if (this.showConnectionStatus) {
      this.checkStatus();
      this.statusTimer = setInterval(() => this.checkStatus(), STATUS_INTERVAL_MS);
    }
    if (this.enablePermissionCheck) {
      this.startPermissionCheck();
    }
  }

  private checkStatus(): void {
    this.cmd.validate_port_status().subscribe({
      next: () => (this.isOnline = true),
      error: (error: unknown) => {
        console.error('WebSocket状态检查失败:', error);
        this.isOnline = false;
      },
    });
  }

  private startPermissionCheck(): void {
    this.cmd.get_plat().subscribe({
      next: (plat) => {
        if (plat !== 'MacOs' || this.destroyed) {
          return;
        }
        this.checkPermission();
        this.permissionTimer = setInterval(() => this.checkPermission(), PERMISSION_INTERVAL_MS);
      },
      error: (error: unknown) => console.error('获取平台信息失败:', error),
    });
  }

  private checkPermission(): void {
    this.cmd.check_accessibility_permission().subscribe({
      next: (granted) => {
        if (granted === false && !this.destroyed) {
          console.log('检测到权限丢失，跳转到权限设置页面');
          void this.router.navigate(['/accessibility']);
        }
      },
      error: (error: unknown) => console.error('检查辅助功能权限失败:', error),
    });
  }

  onBack(): void {
    this.backClick.emit();
  }

  onSettings(): void {
    this.settingsClick.emit();
  }

  onAi(): void {
    void this.router.navigate(['/revuv']);
  }

  ngOnDestroy(): void {
    this.destroyed = true;
    clearInterval(this.statusTimer);
    clearInterval(this.permissionTimer);
  }
}
