import { Location } from '@angular/common';
import { Component, inject } from '@angular/core';

import { HeaderComponent } from '../../shared/header/header.component';

/** The static policy page. Its back button goes one step back in the history. */
@Component({
  selector: 'app-privacy-policy',
  imports: [HeaderComponent],
  templateUrl: './privacy-policy.component.html',
  styleUrl: './privacy-policy.component.css',
})
export class PrivacyPolicyComponent {
  private readonly location = inject(Location);

  on_back_click(): void {
    this.location.back();
  }
}
