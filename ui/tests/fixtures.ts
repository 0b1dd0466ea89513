import type { CertificadoListItemDto } from "../src/lib/types";

export function certificado(i: number, overrides: Partial<CertificadoListItemDto> = {}): CertificadoListItemDto {
  const n = String(i + 1).padStart(2, "0");
  return {
    id: `cert-${n}`,
    filename: `cert-${n}.pfx`,
    nome: `Certificado A1 ${n}`,
    vencimento: `2027-0${(i % 9) + 1}-15T12:00:00`,
    subject: `C=BR; O=Empresa ${n}; CN=EMPRESA ${n} LTDA:123456780001${n}`,
    cliente: { codigo: i % 4 === 3 ? null : `C${n}`, nomeRazaoSocial: `Empresa ${n} Comércio e Serviços Ltda` },
    installed: i % 5 === 1,
    ...overrides,
  };
}

export function certificados(count: number): CertificadoListItemDto[] {
  return Array.from({ length: count }, (_, i) => certificado(i));
}
