import * as z from "zod/mini";

/**
 * At least `units` UTF-16 code units, as the page's string length counts them.
 * Zod's own minLength counts code points, which would let a password of three
 * astral characters (six units) fail.
 */
export function textOfAtLeast(units: number, message: string) {
  return z.string().check(z.refine((value: string) => value.length >= units, message));
}
