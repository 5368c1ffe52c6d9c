import { Pipe, PipeTransform, inject } from '@angular/core';

import { LanguageService } from './language.service';

/**
 * `{{ 'mervid.settings.title' | translation }}`: the text of a key in the current language, or the
 * key itself. Impure, so every text follows a change of language without a subscription. The
 * result is always bound by interpolation (text), never as HTML.
 */
@Pipe({ name: 'translation', pure: false })
export class TranslationPipe implements PipeTransform {
  private readonly language = inject(LanguageService);

  transform(key: string | null | undefined): string {
    if (key === null || key === undefined || key === '') {
      return '';
    }
    return this.language.get_translation(key);
  }
}
