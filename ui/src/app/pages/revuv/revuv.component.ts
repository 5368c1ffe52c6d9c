import { Component, inject, signal } from '@angular/core';
import { Router } from '@angular/router';

import { CmdService } from '../../core/cmd.service';
import { HeaderComponent } from '../../shared/header/header.component';

/**
 * The AI-key page under the route "revuv": a text template sent with update_ai_key_template. The
 * back end offers no such command, so every submit is refused; the page shows nothing either way.
 */
@Component({
  selector: 'app-revuv',
  imports: [HeaderComponent],
  template: `
    <div class="page">
      <app-header
        title="RE Vuv"
        [showBackButton]="true"
        [centerTitle]="true"
        [showConnectionStatus]="false"
        [showSettingsButton]="false"
        [enablePermissionCheck]="false"
        (backClick)="back()"
      />
      <div class="body">
        <textarea id="textarea" data-testid="revuv-template" [value]="template()" (input)="onInput($event)"></textarea>
        <div class="submit" role="button" tabindex="0" data-testid="revuv-submit" (click)="submit()" (keydown.enter)="submit()">提交</div>
      </div>
    </div>
  `,
  styles: `
    .page { width: 100vw; height: 100vh; background: #111; display: flex; flex-direction: column; }
    .body { flex: 1; display: flex; flex-direction: column; align-items: center; justify-content: center; }
    textarea {
      width: 500px; height: 200px; padding: 10px; border: none; outline: none; border-radius: 5px;
      color: #fff; background: #2c2c2c; resize: none; user-select: none; font-family: inherit; box-sizing: border-box;
    }
    .submit {
      margin-top: 20px; width: 200px; height: 40px; border-radius: 5px; color: #fff; cursor: pointer;
      display: flex; align-items: center; justify-content: center;
      background: linear-gradient(135deg, #ff6b47 0%, #e54a2a 100%);
    }
  `,
})
export class RevuvComponent {
  private readonly cmd = inject(CmdService);
  private readonly router = inject(Router);

  readonly template = signal('帮我翻译{#}成英文');

  onInput(event: Event): void {
    this.template.set((event.target as HTMLTextAreaElement).value);
  }

  submit(): void {
    this.cmd.update_ai_key_template(this.template()).subscribe({ error: () => undefined });
  }

  back(): void {
    void this.router.navigate(['/home']);
  }
}
