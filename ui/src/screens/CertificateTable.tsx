import {
  flexRender,
  getCoreRowModel,
  getFilteredRowModel,
  getPaginationRowModel,
  useReactTable,
  type ColumnDef,
  type FilterFn,
  type PaginationState,
} from "@tanstack/react-table";
import { Search } from "lucide-react";
import { useMemo, useState } from "react";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/input";
import { ScrollArea } from "../components/ui/scroll-area";
import { Tooltip } from "../components/ui/tooltip";
import { clienteSearchValue, commonName, formatVencimento, matchesSearch } from "../lib/certificados";
import type { CertificadoListItemDto } from "../lib/types";
import { CertificateActionButton } from "./CertificateActionButton";

const PAGE_SIZE = 10;

const searchRow: FilterFn<CertificadoListItemDto> = (row, _columnId, search: string) =>
  matchesSearch(row.original, search);

function buildColumns(onChanged: () => void): ColumnDef<CertificadoListItemDto>[] {
  return [
    {
      id: "cliente",
      header: "Cliente",
      size: 280,
      accessorFn: clienteSearchValue,
      cell: ({ row }) => {
        const { nomeRazaoSocial, codigo } = row.original.cliente;
        return (
          <Tooltip content={nomeRazaoSocial}>
            <div className="flex min-w-0 flex-col">
              <span className="truncate font-medium">{nomeRazaoSocial}</span>
              {codigo != null && codigo !== "" && (
                <span className="text-xs text-muted-foreground">{"Cód: " + codigo}</span>
              )}
            </div>
          </Tooltip>
        );
      },
    },
    {
      id: "nome",
      header: "Certificado",
      size: 240,
      accessorFn: (cert) => cert.nome,
      cell: ({ row }) => (
        <Tooltip
          content={
            <div className="flex flex-col text-xs">
              <span>
                <span className="opacity-60">CN: </span>
                {commonName(row.original)}
              </span>
              <span>
                <span className="opacity-60">Arquivo: </span>
                {row.original.filename}
              </span>
            </div>
          }
        >
          <div className="truncate text-muted-foreground">{row.original.nome}</div>
        </Tooltip>
      ),
    },
    {
      id: "vencimento",
      header: "Vencimento",
      size: 120,
      accessorFn: (cert) => cert.vencimento,
      cell: ({ row }) => formatVencimento(row.original.vencimento),
    },
    {
      id: "actions",
      header: () => <div className="text-right">Ação</div>,
      size: 150,
      enableGlobalFilter: false,
      cell: ({ row }) => (
        <div className="flex justify-end">
          <CertificateActionButton cert={row.original} onChanged={onChanged} />
        </div>
      ),
    },
  ];
}

interface Props {
  certificados: CertificadoListItemDto[];
  onChanged: () => void;
}

export function CertificateTable({ certificados, onChanged }: Props) {
  const [search, setSearch] = useState("");
  const [pagination, setPagination] = useState<PaginationState>({ pageIndex: 0, pageSize: PAGE_SIZE });
  const columns = useMemo(() => buildColumns(onChanged), [onChanged]);

  const table = useReactTable({
    data: certificados,
    columns,
    state: { globalFilter: search, pagination },
    globalFilterFn: searchRow,
    getColumnCanGlobalFilter: (column) => column.id !== "actions",
    onPaginationChange: setPagination,
    autoResetPageIndex: false,
    getCoreRowModel: getCoreRowModel(),
    getFilteredRowModel: getFilteredRowModel(),
    getPaginationRowModel: getPaginationRowModel(),
  });

  const pageRows = table.getRowModel().rows;
  const matching = table.getFilteredRowModel().rows.length;

  return (
    // The block is as wide as the table, whose columns keep their own widths.
    <div className="flex min-h-0 w-fit max-w-full flex-col gap-4">
      <div className="relative w-full max-w-sm">
        <Search className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground" />
        <Input
          placeholder="Buscar por cliente, certificado..."
          className="pl-9"
          value={search}
          onChange={(event) => {
            setSearch(event.target.value);
            setPagination((current) => ({ ...current, pageIndex: 0 }));
          }}
        />
      </div>

      <div className="overflow-hidden rounded-md border bg-card shadow-sm">
        <ScrollArea className="h-[280px]">
          <table className="table-fixed caption-bottom text-sm" style={{ width: table.getTotalSize() }}>
            <colgroup>
              {table.getVisibleLeafColumns().map((column) => (
                <col key={column.id} style={{ width: column.getSize() }} />
              ))}
            </colgroup>
            <thead className="sticky top-0 z-10 bg-muted">
              {table.getHeaderGroups().map((group) => (
                <tr key={group.id} className="border-b">
                  {group.headers.map((header) => (
                    <th key={header.id} className="h-12 px-3 text-left align-middle font-medium whitespace-nowrap">
                      {flexRender(header.column.columnDef.header, header.getContext())}
                    </th>
                  ))}
                </tr>
              ))}
            </thead>
            <tbody>
              {pageRows.length > 0 ? (
                pageRows.map((row) => (
                  <tr key={row.id} className="border-b transition-colors duration-150 last:border-b-0 hover:bg-muted">
                    {row.getVisibleCells().map((cell) => (
                      <td key={cell.id} className="overflow-hidden p-3 align-middle whitespace-nowrap">
                        {flexRender(cell.column.columnDef.cell, cell.getContext())}
                      </td>
                    ))}
                  </tr>
                ))
              ) : (
                <tr>
                  <td colSpan={columns.length} className="h-24 text-center text-muted-foreground">
                    Nenhum certificado encontrado para a sua busca.
                  </td>
                </tr>
              )}
            </tbody>
          </table>
        </ScrollArea>
      </div>

      <div className="flex items-center justify-between">
        <p className="text-sm text-muted-foreground">{`Mostrando ${pageRows.length} de ${matching} resultados.`}</p>
        <div className="flex gap-2">
          <Button
            variant="outline"
            size="sm"
            onClick={() => table.previousPage()}
            disabled={!table.getCanPreviousPage()}
          >
            Anterior
          </Button>
          <Button variant="outline" size="sm" onClick={() => table.nextPage()} disabled={!table.getCanNextPage()}>
            Próxima
          </Button>
        </div>
      </div>
    </div>
  );
}
