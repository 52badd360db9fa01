// Plays the audio of a test playback. Kept apart so that the tab's tests can watch the bytes.
export const player = {
  async play(bytes: Uint8Array, mime: string): Promise<void> {
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
    const audio = new Audio(url);
    audio.onended = () => URL.revokeObjectURL(url);
    await audio.play();
  },
};
