export const WEB_FONT_STYLESHEET =
  "https://fonts.googleapis.com/css2?family=Space+Grotesk:wght@300..700&display=swap";

/**
 * Asks the font host for the page's web font without holding the first paint:
 * a stylesheet whose media matches nothing never blocks rendering, and it is
 * switched on only once it has loaded. Until then, and for good when the host
 * cannot be reached, the page draws in the fallback face.
 */
export function loadWebFont(doc: Document = document): HTMLLinkElement {
  const link = doc.createElement("link");
  link.rel = "stylesheet";
  link.href = WEB_FONT_STYLESHEET;
  link.media = "print";
  link.addEventListener(
    "load",
    () => {
      link.media = "all";
    },
    { once: true },
  );
  doc.head.append(link);
  return link;
}
