/**
 * Build settings of the interface.
 *
 * ORVANTIS_TRANSLATION_SERVER is the base address (e.g. "https://i18n.example.com") of the maker's
 * translation server, from which "/static/i18n/<code>.json" is downloaded. It is set
 * at build time through angular.json's "define" (scripts/build.sh passes UI_TRANSLATION_SERVER)
 * and is EMPTY by default: then no translation is ever downloaded and no run reaches a network.
 */
declare const ORVANTIS_TRANSLATION_SERVER: string | undefined;

const configuredServer: string =
  typeof ORVANTIS_TRANSLATION_SERVER === 'string' ? ORVANTIS_TRANSLATION_SERVER : '';

/** The three download addresses; the download always uses `cn`. */
export const TRANSLATION_SERVERS: Readonly<Record<'us' | 'cn' | 'local', string>> = {
  us: '',
  cn: configuredServer,
  local: configuredServer,
};

/**
 * ORVANTIS_CONFIGURATOR_ORIGIN is the web configurator's origin ("https://host"), the same build
 * setting as the WebSocket endpoint's Origin check (APP_CONFIGURATOR_ORIGIN); scripts/build.sh passes
 * it in. The home page opens the configurator there.
 */
declare const ORVANTIS_CONFIGURATOR_ORIGIN: string | undefined;

export const CONFIGURATOR_ORIGIN: string =
  typeof ORVANTIS_CONFIGURATOR_ORIGIN === 'string' && ORVANTIS_CONFIGURATOR_ORIGIN
    ? ORVANTIS_CONFIGURATOR_ORIGIN
    : 'https://hub.orvantis.com';
