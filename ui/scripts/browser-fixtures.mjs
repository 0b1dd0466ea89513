export function certificateRows(count) {
  return Array.from({ length: count }, (_, i) => {
    const n = String(i + 1).padStart(2, "0");
    return {
      id: `cert-${n}`,
      filename: `cert-${n}.pfx`,
      nome: `Certificado A1 ${n}`,
      vencimento: `2027-0${(i % 9) + 1}-15T12:00:00`,
      subject: `C=BR; O=ICP-Brasil; CN=EMPRESA ${n} LTDA:123456780001${n}`,
      cliente: {
        codigo: i % 4 === 3 ? null : `C${n}`,
        nomeRazaoSocial:
          i % 6 === 2 ? `Empresa ${n} Indústria, Comércio, Importação e Exportação de Produtos Ltda` : `Empresa ${n} Serviços Ltda`,
      },
      installed: i % 5 === 1,
    };
  });
}
