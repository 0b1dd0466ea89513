export interface AppUserDto {
  id: string;
  ativo: boolean;
  nome: string;
  login: string;
  orgId: string;
  redefinirSenhaNoLogin: boolean;
}

export interface SignInDto {
  orgCodigo: string;
  login: string;
  password: string;
}

export interface CertificadoCliente {
  codigo?: string | null;
  nomeRazaoSocial: string;
}

export interface CertificadoListItemDto {
  id: string;
  filename: string;
  nome: string;
  vencimento: string;
  subject: string;
  cliente: CertificadoCliente;
  installed: boolean;
}

/** What the shell's update check answers when a newer version is offered. */
export interface UpdateRecord {
  rid: number;
  available: boolean;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}
