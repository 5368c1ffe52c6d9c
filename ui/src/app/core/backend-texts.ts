/**
 * The back end's texts that can reach the user (a transfer's failure reason, a history that could
 * not be read, a refused file command), each with the catalogue key that says it in the user's
 * language. This is the one list of them: a new text the back end can show is added here, with its
 * key in all four catalogues (a unit test checks every entry).
 *
 * A text of the system itself ("… (os error N)") is shown as it is; any other text not listed is
 * shown as the generic `UNKNOWN_BACKEND_TEXT_KEY`, never in the back end's English.
 */
export const BACKEND_TEXTS: readonly (readonly [text: string | RegExp, key: string])[] = [
  // the end of a transfer
  ['peer_cancelled', 'cross.file_transfer.peer_cancelled'],
  ['receiver confirmation timeout', 'cross.file_transfer.reason.receiver_timeout'],
  ['file batch acknowledgement channel closed', 'cross.file_transfer.reason.ack_channel_closed'],
  ['received data does not match the announced size', 'cross.file_transfer.reason.size_mismatch'],
  ['the announced chunk count does not match the file size', 'cross.file_transfer.reason.chunk_count_mismatch'],
  ['background task failed', 'cross.file_transfer.reason.background_task_failed'],
  ['file start was not sent', 'cross.file_transfer.reason.start_not_sent'],
  ['file end was not sent', 'cross.file_transfer.reason.end_not_sent'],
  ['the file became shorter while it was being sent', 'cross.file_transfer.reason.file_shrank'],
  ['no available duplicate file name', 'cross.file_transfer.reason.no_free_name'],
  ['not a regular file (a named pipe)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (a socket)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (a character device)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (a block device)', 'cross.file_transfer.reason.not_regular_file'],
  ['not a regular file (not a file)', 'cross.file_transfer.reason.not_regular_file'],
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
  ['no data folder: the home directory is unknown', 'cross.file_transfer.reason.no_data_folder'],
  ['No such file or directory', 'cross.file_transfer.reason.no_such_file'],
  // any command whose body failed unexpectedly
  [/^command [a-z_]+ failed$/, 'cross.file_transfer.reason.command_failed'],
];

/** What is shown for a back end text that is not in the list. */
export const UNKNOWN_BACKEND_TEXT_KEY = 'cross.file_transfer.reason.unknown';

/** The system's own description of a failure, kept as it is: "No such file or directory (os error 2)". */
const SYSTEM_TEXT = /\(os error \d+\)$/;

/** The catalogue key of a text the back end is known to give, else null. */
export function backendTextKey(text: string): string | null {
  for (const [known, key] of BACKEND_TEXTS) {
    if (typeof known === 'string' ? known === text : known.test(text)) return key;
  }
  return null;
}

/**
 * A back end text in the user's language (`translate` reads the catalogue): a listed text as its
 * catalogue text, the system's own text as it is, anything else as the generic text.
 */
export function describeBackendText(text: string, translate: (key: string) => string): string {
  const key = backendTextKey(text);
  if (key) return translate(key);
  if (SYSTEM_TEXT.test(text)) return text;
  return translate(UNKNOWN_BACKEND_TEXT_KEY);
}
