/**
 * The back end's texts that can reach the user (a transfer's failure reason, a history that could
 * not be read, a refused file command), each with the catalogue key that says it in the user's
 * language. This is the one list of them: a new text the back end can show is added here, with its
 * key in all four catalogues (a unit test checks every entry).
 *
 * A text of the system ("… (os error N)") is never shown in its own words: its number picks the text
 * and stays visible after it. This computer's numbers are Linux's (`SYSTEM_ERRORS`); a peer's reason
 * (a record or report marked `error_by_peer`) is read by the system the peer announces
 * (`peerSystemOf`, `PEER_SYSTEM_ERRORS`), as Linux, macOS and Windows number their errors
 * differently; a number not listed, or a system not known, gives the generic text with its number.
 * Any other text not listed is shown as the generic `UNKNOWN_BACKEND_TEXT_KEY`, never in the back
 * end's (or the peer's) English.
 */
export const BACKEND_TEXTS: readonly (readonly [text: string | RegExp, key: string])[] = [
  // the end of a transfer
  ['peer_cancelled', 'cross.file_transfer.peer_cancelled'],
  ['receiver confirmation timeout', 'cross.file_transfer.reason.receiver_timeout'],
  ['file batch acknowledgement channel closed', 'cross.file_transfer.reason.ack_channel_closed'],
  ['received data does not match the announced size', 'cross.file_transfer.reason.size_mismatch'],
  ['the received file data is damaged', 'cross.file_transfer.reason.damaged_data'],
  ['the announced chunk count does not match the file size', 'cross.file_transfer.reason.chunk_count_mismatch'],
  ['background task failed', 'cross.file_transfer.reason.background_task_failed'],
  ['file start was not sent', 'cross.file_transfer.reason.start_not_sent'],
  ['file end was not sent', 'cross.file_transfer.reason.end_not_sent'],
  ['the file became shorter while it was being sent', 'cross.file_transfer.reason.file_shrank'],
  ['the file changed while it was being sent', 'cross.file_transfer.reason.file_changed'],
  ['too many reads of files to send have not returned', 'cross.file_transfer.reason.reads_stuck'],
  ['no available duplicate file name', 'cross.file_transfer.reason.no_free_name'],
  ['not a regular file (a named pipe)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (a socket)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (a character device)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (a block device)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (not a file)', 'cross.file_transfer.reason.not_regular_file'],
  // as records written by earlier builds have it, without the kind
  ['not a regular file', 'cross.file_transfer.reason.not_regular_file'],
  ['The selected receiving path is not a directory', 'cross.file_transfer.reason.receive_folder_not_directory'],
  ['the program quit', 'cross.file_transfer.reason.program_quit'],
  // the transfer's messages could not go out
  ['no addresses to send data to', 'cross.file_transfer.reason.no_address'],
  ['session sender is not ready', 'cross.file_transfer.reason.sender_not_ready'],
  ['could not resolve to any address', 'cross.file_transfer.reason.address_unresolved'],
  // the history and the receive folder
  ['Invalid device id', 'cross.file_transfer.reason.invalid_device_id'],
  ['poisoned lock: another task failed inside', 'cross.file_transfer.reason.history_unavailable'],
  ['file-transfer history operation failed', 'cross.file_transfer.reason.history_failed'],
  ['stream did not contain valid UTF-8', 'cross.file_transfer.reason.history_not_text'],
  ['the file-transfer history file is damaged', 'cross.file_transfer.reason.history_damaged'],
  // the history writer's notice that it cannot write (its records are kept and tried again)
  ['the file-transfer history cannot be written', 'cross.file_transfer.reason.history_unwritable'],
  ['no data folder: the home directory is unknown', 'cross.file_transfer.reason.no_data_folder'],
  ['No such file or directory', 'cross.file_transfer.reason.no_such_file'],
  // any command whose body failed unexpectedly
  [/^command [a-z_]+ failed$/, 'cross.file_transfer.reason.command_failed'],
];

/** What is shown for a back end text that is not in the list. */
export const UNKNOWN_BACKEND_TEXT_KEY = 'cross.file_transfer.reason.unknown';

/**
 * The system's errors a user meets when sending and receiving, by their number (Linux values), each
 * with its catalogue key. Any other number is shown as the generic text with its number.
 */
export const SYSTEM_ERRORS: readonly (readonly [errno: number, key: string])[] = [
  [1, 'cross.file_transfer.reason.system.not_permitted'], // EPERM
  [2, 'cross.file_transfer.reason.no_such_file'], // ENOENT
  [5, 'cross.file_transfer.reason.system.io_error'], // EIO
  [12, 'cross.file_transfer.reason.system.out_of_memory'], // ENOMEM
  [13, 'cross.file_transfer.reason.system.access_denied'], // EACCES
  [17, 'cross.file_transfer.reason.system.already_exists'], // EEXIST
  [20, 'cross.file_transfer.reason.system.not_a_folder'], // ENOTDIR
  [21, 'cross.file_transfer.reason.system.is_a_folder'], // EISDIR
  [24, 'cross.file_transfer.reason.system.too_many_open_files'], // EMFILE
  [27, 'cross.file_transfer.reason.system.file_too_large'], // EFBIG
  [28, 'cross.file_transfer.reason.system.no_space'], // ENOSPC
  [30, 'cross.file_transfer.reason.system.read_only'], // EROFS
  [36, 'cross.file_transfer.reason.system.name_too_long'], // ENAMETOOLONG
  [100, 'cross.file_transfer.reason.system.network_down'], // ENETDOWN
  [101, 'cross.file_transfer.reason.system.network_unreachable'], // ENETUNREACH
  [113, 'cross.file_transfer.reason.system.host_unreachable'], // EHOSTUNREACH
  [122, 'cross.file_transfer.reason.system.quota_exceeded'], // EDQUOT
];

/** A peer's system, as far as its reasons' numbers go. */
export type PeerSystem = 'linux' | 'macos' | 'windows' | 'other';

/** macOS numbers its errors as the BSDs do: the same as Linux up to 34, others above. */
const MACOS_ERRORS: readonly (readonly [errno: number, key: string])[] = [
  ...SYSTEM_ERRORS.filter(([errno]) => errno <= 34),
  [50, 'cross.file_transfer.reason.system.network_down'], // ENETDOWN
  [51, 'cross.file_transfer.reason.system.network_unreachable'], // ENETUNREACH
  [63, 'cross.file_transfer.reason.system.name_too_long'], // ENAMETOOLONG
  [65, 'cross.file_transfer.reason.system.host_unreachable'], // EHOSTUNREACH
  [69, 'cross.file_transfer.reason.system.quota_exceeded'], // EDQUOT
];

/** Windows' system error codes (and the socket ones) a receive or send meets. */
const WINDOWS_ERRORS: readonly (readonly [code: number, key: string])[] = [
  [2, 'cross.file_transfer.reason.no_such_file'], // ERROR_FILE_NOT_FOUND
  [3, 'cross.file_transfer.reason.no_such_file'], // ERROR_PATH_NOT_FOUND
  [4, 'cross.file_transfer.reason.system.too_many_open_files'], // ERROR_TOO_MANY_OPEN_FILES
  [5, 'cross.file_transfer.reason.system.access_denied'], // ERROR_ACCESS_DENIED
  [8, 'cross.file_transfer.reason.system.out_of_memory'], // ERROR_NOT_ENOUGH_MEMORY
  [14, 'cross.file_transfer.reason.system.out_of_memory'], // ERROR_OUTOFMEMORY
  [19, 'cross.file_transfer.reason.system.read_only'], // ERROR_WRITE_PROTECT
  [39, 'cross.file_transfer.reason.system.no_space'], // ERROR_HANDLE_DISK_FULL
  [80, 'cross.file_transfer.reason.system.already_exists'], // ERROR_FILE_EXISTS
  [112, 'cross.file_transfer.reason.system.no_space'], // ERROR_DISK_FULL
  [183, 'cross.file_transfer.reason.system.already_exists'], // ERROR_ALREADY_EXISTS
  [206, 'cross.file_transfer.reason.system.name_too_long'], // ERROR_FILENAME_EXCED_RANGE
  [223, 'cross.file_transfer.reason.system.file_too_large'], // ERROR_FILE_TOO_LARGE
  [267, 'cross.file_transfer.reason.system.not_a_folder'], // ERROR_DIRECTORY
  [1117, 'cross.file_transfer.reason.system.io_error'], // ERROR_IO_DEVICE
  [1295, 'cross.file_transfer.reason.system.quota_exceeded'], // ERROR_DISK_QUOTA_EXCEEDED
  [10050, 'cross.file_transfer.reason.system.network_down'], // WSAENETDOWN
  [10051, 'cross.file_transfer.reason.system.network_unreachable'], // WSAENETUNREACH
  [10065, 'cross.file_transfer.reason.system.host_unreachable'], // WSAEHOSTUNREACH
];

/** The numbers of each system a peer may run; another system has none listed. */
export const PEER_SYSTEM_ERRORS: Readonly<Record<PeerSystem, readonly (readonly [number, string])[]>> = {
  linux: SYSTEM_ERRORS,
  macos: MACOS_ERRORS,
  windows: WINDOWS_ERRORS,
  other: [],
};

/**
 * Systems other than Linux, macOS and Windows, as they name themselves: the BSDs (FreeBSD, OpenBSD,
 * NetBSD, DragonFly, GhostBSD, a GNU/kFreeBSD), the Solaris family, the Hurd and others, whose numbers
 * differ from Linux's.
 */
const OTHER_SYSTEMS = /bsd\b|\bdragonfly\b|\b(solaris|sunos|illumos|openindiana|omnios|hurd|aix|hp-ux|haiku|minix|qnx|fuchsia|plan ?9|redox|serenity)\b/;

/**
 * The system a peer announces in its `os_info` ("name version"). A Windows peer says "Windows 11", a
 * macOS peer "macOS 14.5" (or "Darwin", "Mac OS X" from older systems). Any other peer is this
 * program, which runs on Linux and announces its distribution's name ("Debian GNU/Linux 12",
 * "EndeavourOS rolling", "KDE neon 6.0"), the kernel's ("Linux 6.1.0") or, with neither known,
 * "Unknown-OS Unknown-Version": Linux, whatever the distribution is called. A system that names itself
 * as another one (FreeBSD and the like) stays other, and so does a peer that names no system at all.
 */
export function peerSystemOf(osInfo: string | null | undefined): PeerSystem {
  const os = (osInfo ?? '').trim().toLowerCase();
  if (!os) return 'other';
  if (os.startsWith('windows')) return 'windows';
  if (/^(macos|mac os|darwin|os x)/.test(os)) return 'macos';
  if (/\blinux\b/.test(os)) return 'linux';
  if (OTHER_SYSTEMS.test(os)) return 'other';
  return 'linux';
}

/** "{reason} (error {code})": a system error's text with its number kept. */
export const SYSTEM_ERROR_NUMBER_KEY = 'cross.file_transfer.reason.with_error_number';

/** The system's description of a failure ends with its number: "No such file or directory (os error 2)". */
const SYSTEM_TEXT = /\(os error (\d{1,10})\)$/;

/** The catalogue key of a text the back end is known to give, else null. */
export function backendTextKey(text: string): string | null {
  for (const [known, key] of BACKEND_TEXTS) {
    if (typeof known === 'string' ? known === text : known.test(text)) return key;
  }
  return null;
}

/**
 * A back end text in the user's language (`translate` reads the catalogue): a listed text as its
 * catalogue text, a system error as the text of its number (read by `system`: this computer's own,
 * Linux, unless the text is a peer's) with the number kept, anything else as the generic text.
 */
export function describeBackendText(
  text: string,
  translate: (key: string) => string,
  system: PeerSystem = 'linux',
): string {
  const key = backendTextKey(text);
  if (key) return translate(key);
  const found = SYSTEM_TEXT.exec(text);
  if (!found) return translate(UNKNOWN_BACKEND_TEXT_KEY);
  const code = Number(found[1]);
  const reason = translate(
    PEER_SYSTEM_ERRORS[system].find(([errno]) => errno === code)?.[1] ?? UNKNOWN_BACKEND_TEXT_KEY,
  );
  return translate(SYSTEM_ERROR_NUMBER_KEY)
    .replace('{reason}', () => reason)
    .replace('{code}', () => String(code));
}
