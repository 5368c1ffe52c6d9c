import { Injectable, inject } from '@angular/core';
import { BehaviorSubject, Observable } from 'rxjs';

import { APP_BRIDGE, invokeCommand } from '../../../bridge/bridge';
import { TRANSLATION_SERVERS } from '../../../environments/build-settings';
import {
  SUPPORTED_LANGUAGES,
  SupportedLanguage,
  Translations,
  detectSystemLanguage,
  downloadTranslations,
  isPlainObject,
  isSupportedLanguage,
  lookupPlural,
  lookupTranslation,
  mergeTranslations,
  sanitizeTranslations,
  translationDownloadUrl,
} from './i18n-logic';

export const LEGACY_SELECTED_LANGUAGE_STORAGE_KEY = 'selected_language';
export const LEGACY_TRANSLATIONS_STORAGE_PREFIX = 'translations_cache_';

/**
 * Every text of the interface by dotted translation key in the current language:
 * four languages, the start-language rule, the preference and the download cache kept by the back
 * end, built-in files merged with downloaded ones, and the lookup behind the `translation` pipe.
 */
@Injectable({ providedIn: 'root' })
export class LanguageService {
  private readonly bridge = inject(APP_BRIDGE);

  readonly supportedLanguages: readonly SupportedLanguage[] = SUPPORTED_LANGUAGES;

  private readonly currentLanguageSubject: BehaviorSubject<string>;
  readonly currentLanguage$: Observable<string>;

  private readonly translationsCache = new Map<string, unknown>();
  private readonly loadingPromises = new Map<string, Promise<void>>();
  private initializePromise: Promise<void> | null = null;
  /** "language\u0000key" of every missing text already reported. */
  private readonly reportedMissing = new Set<string>();

  constructor() {
    this.clear_legacy_translation_cache();
    this.currentLanguageSubject = new BehaviorSubject<string>(this.detect_system_language());
    this.currentLanguage$ = this.currentLanguageSubject.asObservable();
  }

  get currentLanguage(): string {
    return this.currentLanguageSubject.value;
  }

  private announce(code: string): void {
    // The document's language picks the regional glyph forms of the shared CJK fonts.
    if (typeof document !== 'undefined') document.documentElement.lang = code;
    this.currentLanguageSubject.next(code);
  }

  /** The one initialisation: started on the first call, shared by every later one. */
  initialize(): Promise<void> {
    if (!this.initializePromise) {
      this.initializePromise = this.do_initialize();
    }
    return this.initializePromise;
  }

  private async do_initialize(): Promise<void> {
    const preference = await this.get_cached_language_preference();
    if (preference) {
      this.announce(preference);
    }
    try {
      await this.load_translations(this.currentLanguage);
      this.announce(this.currentLanguage);
    } catch (error) {
      console.error('初始化语言服务失败', error);
      if (this.currentLanguage !== 'zh-CN') {
        try {
          await this.load_translations('zh-CN');
          this.announce('zh-CN');
        } catch (fallbackError) {
          console.error('加载默认语言失败', fallbackError);
        }
      }
    }
  }

  private clear_legacy_translation_cache(): void {
    try {
      for (const lang of this.supportedLanguages) {
        localStorage.removeItem(LEGACY_TRANSLATIONS_STORAGE_PREFIX + lang.code);
      }
    } catch (error) {
      console.warn('清理旧版语言包缓存失败', error);
    }
  }

  private detect_system_language(): string {
    let preferred: string | undefined;
    let list: readonly string[] | undefined;
    try {
      preferred = navigator.language;
      list = navigator.languages;
    } catch {
      preferred = undefined;
    }
    const result = detectSystemLanguage(preferred, list, this.supportedLanguages);
    for (const line of result.logs) {
      console.log(line);
    }
    return result.code;
  }

  private async get_cached_language_preference(): Promise<string | null> {
    try {
      const stored = await invokeCommand<unknown>(this.bridge, 'read_language_preference');
      if (isSupportedLanguage(stored, this.supportedLanguages)) {
        return stored;
      }
    } catch (error) {
      console.warn('读取语言设置文件失败', error);
    }
    let legacy: string | null = null;
    try {
      legacy = localStorage.getItem(LEGACY_SELECTED_LANGUAGE_STORAGE_KEY);
    } catch {
      legacy = null;
    }
    if (isSupportedLanguage(legacy, this.supportedLanguages)) {
      // cache_language_preference removes the legacy key when the store succeeds.
      await this.cache_language_preference(legacy);
      return legacy;
    }
    return null;
  }

  private async cache_language_preference(code: string): Promise<boolean> {
    try {
      await invokeCommand<unknown>(this.bridge, 'write_language_preference', {
        languageCode: code,
      });
    } catch (error) {
      console.warn(`保存语言设置文件失败: ${code}`, error);
      return false;
    }
    try {
      localStorage.removeItem(LEGACY_SELECTED_LANGUAGE_STORAGE_KEY);
    } catch {
      // local storage unavailable: nothing to remove
    }
    return true;
  }

  async switch_language(code: string): Promise<void> {
    if (code === this.currentLanguage) {
      if (!this.translationsCache.has(code)) {
        await this.load_translations(code);
        this.announce(code);
      }
      return;
    }
    if (!isSupportedLanguage(code, this.supportedLanguages)) {
      console.warn(`不支持的语言代码: ${code}`);
      return;
    }
    try {
      await this.load_translations(code);
    } catch (error) {
      console.error(`切换语言失败: ${code}`, error);
      throw error;
    }
    this.announce(code);
    await this.cache_language_preference(code);
    console.log(`语言切换成功: ${code}`);
    setTimeout(() => this.announce(code), 100);
  }

  get_translation(key: string): string {
    const language = this.currentLanguage;
    const translations = this.translationsCache.get(language);
    if (!translations) {
      this.reportMissingOnce(language, key, `翻译缓存未找到，语言: ${language}，返回原始key: ${key}`);
      return key;
    }
    const result = lookupTranslation(translations, key);
    if (!result.found) {
      this.reportMissingOnce(language, key, `翻译键未找到: ${key}，语言: ${language}`);
    }
    return result.text;
  }

  /** The word for `count` of something in the current language's plural form (see lookupPlural). */
  get_plural(key: string, count: number, fractionDigits = 0): string {
    const language = this.currentLanguage;
    const translations = this.translationsCache.get(language);
    if (!translations) return this.get_translation(key);
    const result = lookupPlural(translations, language, key, count, fractionDigits);
    if (!result.found) {
      this.reportMissingOnce(language, key, `翻译键未找到: ${key}，语言: ${language}`);
    }
    return result.text;
  }

  /** A missing text is reported once per language and key, not at every change detection. */
  private reportMissingOnce(language: string, key: string, message: string): void {
    const id = `${language}\u0000${key}`;
    if (!this.reportedMissing.has(id)) {
      this.reportedMissing.add(id);
      console.warn(message);
    }
  }

  is_translations_loaded(code: string = this.currentLanguage): boolean {
    return this.translationsCache.has(code);
  }

  load_translations(code: string): Promise<void> {
    if (this.translationsCache.has(code)) {
      return Promise.resolve();
    }
    const inFlight = this.loadingPromises.get(code);
    if (inFlight) {
      return inFlight;
    }
    const load = this.do_load_translations(code).finally(() => {
      this.loadingPromises.delete(code);
    });
    this.loadingPromises.set(code, load);
    return load;
  }

  async reload_current_translations(): Promise<void> {
    const code = this.currentLanguage;
    this.translationsCache.delete(code);
    await this.load_translations(code);
    this.announce(code);
  }

  get_current_language_info(): SupportedLanguage | undefined {
    return this.supportedLanguages.find((lang) => lang.code === this.currentLanguage);
  }

  private async do_load_translations(code: string): Promise<void> {
    const builtIn = await this.fetch_translations_from_local(code);
    let server: Translations | null = null;
    const url = translationDownloadUrl(TRANSLATION_SERVERS.cn, code);
    if (url && this.is_online()) {
      try {
        server = await this.fetch_translations_from_network(url, code);
        await this.cache_translations_locally(code, server);
      } catch (error) {
        console.warn(`从网络获取翻译文件失败，尝试使用缓存: ${code}`, error);
        server = null;
      }
    }
    if (!server) {
      server = await this.get_cached_translations(code);
    }
    let held: unknown;
    if (builtIn !== null && server) {
      held = mergeTranslations(builtIn, server);
    } else if (builtIn !== null || server) {
      const only: unknown = builtIn ?? server;
      held = isPlainObject(only) ? sanitizeTranslations(only) : only;
    } else {
      throw new Error(`加载翻译文件失败: ${code}`);
    }
    this.translationsCache.set(code, held);
  }

  private is_online(): boolean {
    try {
      return navigator.onLine;
    } catch {
      return false;
    }
  }

  private async fetch_translations_from_local(code: string): Promise<unknown> {
    try {
      const response = await fetch(`./assets/i18n/${code}.json`);
      if (!response.ok) {
        throw new Error(`HTTP error! status: ${response.status}`);
      }
      return (await response.json()) as unknown;
    } catch (error) {
      console.warn(`读取应用内置语言包失败: ${code}`, error);
      return null;
    }
  }

  private async fetch_translations_from_network(url: string, code: string): Promise<Translations> {
    try {
      return await downloadTranslations(url, code, (input, init) => fetch(input, init));
    } catch (error) {
      console.error(`从网络获取翻译文件失败: ${code}`, error);
      throw error;
    }
  }

  private async cache_translations_locally(code: string, translations: Translations): Promise<void> {
    try {
      await invokeCommand<unknown>(this.bridge, 'write_language_cache', {
        languageCode: code,
        translations,
      });
    } catch (error) {
      console.warn(`缓存语言包失败: ${code}`, error);
    }
  }

  private async get_cached_translations(code: string): Promise<Translations | null> {
    try {
      const cached = await invokeCommand<unknown>(this.bridge, 'read_language_cache', {
        languageCode: code,
      });
      return isPlainObject(cached) ? cached : null;
    } catch (error) {
      console.warn(`读取缓存语言包失败: ${code}`, error);
      return null;
    }
  }
}
