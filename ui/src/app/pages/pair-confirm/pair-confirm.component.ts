import { Component } from '@angular/core';

/**
 * The face of the window "pair-confirm". An empty placeholder: the confirmation
 * page comes with the cross-screen pages.
 */
@Component({
  selector: 'cross-pair-confirm',
  template: '',
  styles: `
    :host {
      display: block;
      width: 100%;
      height: 100%;
      background: transparent;
    }
  `,
})
export class PairConfirmComponent {}
