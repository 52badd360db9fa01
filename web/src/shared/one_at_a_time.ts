// Saves of one thing, sent one after another. The back end runs commands on a pool of threads, so
// two saves of the same store in flight at once can land in either order, and the older would then
// overwrite the newer: a save asked for while another runs starts when that one has returned.
export type OneAtATime = <T>(work: () => Promise<T>) => Promise<T>;

export function oneAtATime(): OneAtATime {
  let tail: Promise<unknown> = Promise.resolve();
  return <T,>(work: () => Promise<T>) => {
    const run = tail.then(work);
    tail = run.catch(() => undefined);
    return run;
  };
}
