import { Component, Input } from '@angular/core';

/**
 * A one-colour picture drawn as a mask filled with a colour, so one SVG serves in any colour.
 * A number for width or height means pixels; a text is used unchanged.
 */
@Component({
  selector: 'app-base-svg',
  template: `<span
    role="img"
    class="base-svg"
    [attr.aria-label]="label || null"
    [attr.aria-hidden]="label ? null : 'true'"
    [style]="styles()"
  ></span>`,
  styles: `
    :host {
      display: inline-flex;
      line-height: 0;
      color: var(--text_4);
    }
    .base-svg {
      display: inline-block;
      background-color: currentColor;
      mask-position: center;
      mask-repeat: no-repeat;
      mask-size: contain;
      -webkit-mask-position: center;
      -webkit-mask-repeat: no-repeat;
      -webkit-mask-size: contain;
    }
  `,
})
export class BaseSvgComponent {
  @Input() src = '';
  @Input() set path(value: string) {
    this.src = value;
  }
  @Input() width: number | string = '1rem';
  @Input() height: number | string = '1rem';
  @Input() color = 'var(--text_4)';
  @Input() label = '';

  size(value: number | string): string {
    return typeof value === 'number' ? `${value}px` : value;
  }

  styles(): Record<string, string> {
    const mask = this.mask();
    return {
      width: this.size(this.width),
      height: this.size(this.height),
      color: this.color,
      'mask-image': mask,
      '-webkit-mask-image': mask,
    };
  }

  mask(): string {
    return this.src ? `url("${this.src.replace(/["\\\n\r]/g, '')}")` : 'none';
  }
}
