import type { CertificadoListItemDto } from "./types";

/** The client value that the search reads: name and code, each only when present. */
export function clienteSearchValue(cert: CertificadoListItemDto): string {
  return [cert.cliente.nomeRazaoSocial, cert.cliente.codigo].filter((part) => part != null && part !== "").join(" ");
}

/** The first "CN=" piece of the subject, else the certificate's name. */
export function commonName(cert: CertificadoListItemDto): string {
  for (const piece of cert.subject.split(";")) {
    const trimmed = piece.trim();
    if (trimmed.startsWith("CN=")) return trimmed.slice(3).trim();
  }
  return cert.nome;
}

function pad(value: number, width: number): string {
  return String(value).padStart(width, "0");
}

/**
 * dd/mm/yyyy of the instant the platform's date parser reads, in local time.
 * A text that is no date is shown as received rather than breaking the table.
 */
export function formatVencimento(vencimento: string): string {
  const date = new Date(vencimento);
  if (Number.isNaN(date.getTime())) return vencimento;
  return `${pad(date.getDate(), 2)}/${pad(date.getMonth() + 1, 2)}/${pad(date.getFullYear(), 4)}`;
}

/** Case-insensitive containment on the searched columns; the text is not trimmed. */
export function matchesSearch(cert: CertificadoListItemDto, search: string): boolean {
  const needle = search.toLowerCase();
  return [clienteSearchValue(cert), cert.nome, cert.vencimento].some((value) => value.toLowerCase().includes(needle));
}
