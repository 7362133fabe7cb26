#pragma once
// PostgreSQL's schema, as the migrations that make it, one version after another. Each runs
// once, in the transaction that opens the store under the migration lock.

#include <array>
#include <cstdint>

#include "store/alert_store.hpp"
#include "store/store_internal.hpp"

namespace nodeagent::store::detail {

// Version 1. Texts are bytea: a node_id is any bytes (NUL and invalid UTF-8 included) and
// compares byte by byte as in SQLite. The node_id's unique key is its SHA-256, since a btree
// entry holds at most about 2.7 kB. Unsigned figures are stored bit for bit in bigint; a NaN
// figure is NULL.
inline constexpr const char* kMigration1Postgres = R"sql(
CREATE TABLE nodes (
  id BIGSERIAL PRIMARY KEY,
  node_id BYTEA NOT NULL,
  node_hash BYTEA GENERATED ALWAYS AS (sha256(node_id)) STORED UNIQUE,
  first_seen BIGINT NOT NULL,
  last_received_at BIGINT,
  last_report_id BIGINT,
  height BYTEA,
  height_changed_at BIGINT
);
CREATE TABLE reports (
  id BIGSERIAL PRIMARY KEY,
  node BIGINT NOT NULL,
  received_at BIGINT NOT NULL,
  cpu_usage DOUBLE PRECISION,
  memory_usage DOUBLE PRECISION,
  memory_total BIGINT NOT NULL,
  memory_free BIGINT NOT NULL,
  private_ip BYTEA NOT NULL,
  public_ip BYTEA NOT NULL,
  height BYTEA NOT NULL,
  height_num BIGINT,
  ts_seconds BIGINT NOT NULL,
  ts_nanos INTEGER NOT NULL,
  ts_offset INTEGER NOT NULL,
  hb_seconds BIGINT NOT NULL,
  hb_nanos INTEGER NOT NULL,
  hb_offset INTEGER NOT NULL,
  body BYTEA NOT NULL
);
CREATE INDEX reports_by_node ON reports (node, received_at);
CREATE INDEX reports_by_time ON reports (received_at);
CREATE TABLE disks (
  report_id BIGINT NOT NULL,
  seq INTEGER NOT NULL,
  path BYTEA NOT NULL,
  used_percent DOUBLE PRECISION,
  total BIGINT NOT NULL,
  free BIGINT NOT NULL,
  PRIMARY KEY (report_id, seq)
);
CREATE TABLE rollups (
  node BIGINT NOT NULL,
  minute BIGINT NOT NULL,
  reports INTEGER NOT NULL,
  cpu_min DOUBLE PRECISION, cpu_mean DOUBLE PRECISION, cpu_max DOUBLE PRECISION,
  mem_min DOUBLE PRECISION, mem_mean DOUBLE PRECISION, mem_max DOUBLE PRECISION,
  total_min DOUBLE PRECISION, total_mean DOUBLE PRECISION, total_max DOUBLE PRECISION,
  free_min DOUBLE PRECISION, free_mean DOUBLE PRECISION, free_max DOUBLE PRECISION,
  height BYTEA NOT NULL,
  height_num BIGINT,
  PRIMARY KEY (node, minute)
);
CREATE TABLE disk_rollups (
  node BIGINT NOT NULL,
  minute BIGINT NOT NULL,
  seq INTEGER NOT NULL,
  path BYTEA NOT NULL,
  reports INTEGER NOT NULL,
  used_min DOUBLE PRECISION, used_mean DOUBLE PRECISION, used_max DOUBLE PRECISION,
  total_min DOUBLE PRECISION, total_mean DOUBLE PRECISION, total_max DOUBLE PRECISION,
  free_min DOUBLE PRECISION, free_mean DOUBLE PRECISION, free_max DOUBLE PRECISION,
  PRIMARY KEY (node, minute, seq)
);
CREATE TABLE store_state (
  key TEXT PRIMARY KEY,
  value BIGINT NOT NULL
);
)sql";

// Version 4. Raw reports are partitioned by the hour of their arrival and disk entries by
// their report's id, whose upper 32 bits are that hour (see postgres_partitions.hpp), so that
// retention drops an hour's partitions whole. The rows of an older database stay where they
// are: their table becomes the partition of every hour up to the one after the current one
// (attaching it reads the table once, to check that bound), their disks' table the partition
// of their ids. Reports stamped later than that (by a clock that was ahead) move with their
// disks, under ids of their own hours, into the default partitions reports_kept and
// disks_kept, which keep each node's latest report once its hour is dropped. Tables that are
// partitioned already are left as they are.
inline constexpr const char* kPartitionsMigrationPostgres = R"sql(
DO $migration$
DECLARE
  width CONSTANT bigint := 3600000000000;
  until_hour bigint := floor(extract(epoch FROM clock_timestamp()) / 3600)::bigint + 1;
  until_at bigint := until_hour * width;
  low_id bigint;
  high_id bigint;
BEGIN
  -- Partitioned already (a database whose version was set back by hand): nothing to do.
  IF (SELECT relkind FROM pg_class WHERE oid = 'reports'::regclass) = 'p' THEN
    RETURN;
  END IF;
  ALTER TABLE reports RENAME TO reports_unpartitioned;
  ALTER INDEX reports_pkey RENAME TO reports_unpartitioned_pkey;
  ALTER INDEX reports_by_node RENAME TO reports_unpartitioned_by_node;
  ALTER INDEX reports_by_time RENAME TO reports_unpartitioned_by_time;
  ALTER TABLE disks RENAME TO disks_unpartitioned;
  ALTER INDEX disks_pkey RENAME TO disks_unpartitioned_pkey;

  -- A report is found by its arrival and id (the node row keeps both of its latest), so the
  -- arrival's index serves, and ids need none.
  CREATE TABLE reports (
    id BIGINT NOT NULL,
    node BIGINT NOT NULL,
    received_at BIGINT NOT NULL,
    cpu_usage DOUBLE PRECISION,
    memory_usage DOUBLE PRECISION,
    memory_total BIGINT NOT NULL,
    memory_free BIGINT NOT NULL,
    private_ip BYTEA NOT NULL,
    public_ip BYTEA NOT NULL,
    height BYTEA NOT NULL,
    height_num BIGINT,
    ts_seconds BIGINT NOT NULL,
    ts_nanos INTEGER NOT NULL,
    ts_offset INTEGER NOT NULL,
    hb_seconds BIGINT NOT NULL,
    hb_nanos INTEGER NOT NULL,
    hb_offset INTEGER NOT NULL,
    body BYTEA NOT NULL
  ) PARTITION BY RANGE (received_at);
  CREATE INDEX reports_by_node ON reports (node, received_at);
  CREATE INDEX reports_by_time ON reports (received_at);
  CREATE TABLE reports_kept PARTITION OF reports DEFAULT;
  CREATE TABLE disks (
    report_id BIGINT NOT NULL,
    seq INTEGER NOT NULL,
    path BYTEA NOT NULL,
    used_percent DOUBLE PRECISION,
    total BIGINT NOT NULL,
    free BIGINT NOT NULL,
    PRIMARY KEY (report_id, seq)
  ) PARTITION BY RANGE (report_id);
  CREATE TABLE disks_kept PARTITION OF disks DEFAULT;
  ALTER SEQUENCE reports_id_seq OWNED BY reports.id;
  ALTER TABLE nodes SET (fillfactor = 30);

  CREATE TEMP TABLE renumbered ON COMMIT DROP AS
    SELECT id AS old_id, (floor(received_at / 3600000000000.0)::bigint << 32) +
           (nextval('reports_id_seq') & 4294967295) AS new_id
    FROM reports_unpartitioned WHERE received_at >= until_at;
  INSERT INTO reports (id, node, received_at, cpu_usage, memory_usage, memory_total,
                       memory_free, private_ip, public_ip, height, height_num, ts_seconds,
                       ts_nanos, ts_offset, hb_seconds, hb_nanos, hb_offset, body)
    SELECT m.new_id, r.node, r.received_at, r.cpu_usage, r.memory_usage, r.memory_total,
           r.memory_free, r.private_ip, r.public_ip, r.height, r.height_num, r.ts_seconds,
           r.ts_nanos, r.ts_offset, r.hb_seconds, r.hb_nanos, r.hb_offset, r.body
    FROM renumbered m JOIN reports_unpartitioned r ON r.id = m.old_id;
  INSERT INTO disks (report_id, seq, path, used_percent, total, free)
    SELECT m.new_id, d.seq, d.path, d.used_percent, d.total, d.free
    FROM renumbered m JOIN disks_unpartitioned d ON d.report_id = m.old_id;
  UPDATE nodes SET last_report_id = m.new_id FROM renumbered m
    WHERE nodes.last_report_id = m.old_id;
  DELETE FROM disks_unpartitioned WHERE report_id IN (SELECT old_id FROM renumbered);
  DELETE FROM reports_unpartitioned WHERE id IN (SELECT old_id FROM renumbered);

  IF EXISTS (SELECT 1 FROM reports_unpartitioned) THEN
    EXECUTE format('ALTER TABLE reports ATTACH PARTITION reports_unpartitioned '
                   'FOR VALUES FROM (MINVALUE) TO (%s)', until_at);
    EXECUTE format('ALTER TABLE reports_unpartitioned RENAME TO reports_before_h%s', until_hour);
  ELSE
    DROP TABLE reports_unpartitioned;
  END IF;
  SELECT min(report_id), max(report_id) INTO low_id, high_id FROM disks_unpartitioned;
  IF low_id IS NOT NULL THEN
    EXECUTE format('ALTER TABLE disks ATTACH PARTITION disks_unpartitioned '
                   'FOR VALUES FROM (%s) TO (%s)', low_id, high_id + 1);
    EXECUTE format('ALTER TABLE disks_unpartitioned RENAME TO disks_before_h%s', until_hour);
  ELSE
    DROP TABLE disks_unpartitioned;
  END IF;
END
$migration$;
)sql";

struct Migration {
  std::int64_t version;
  const char* sql;
};
inline constexpr std::array<Migration, 5> kPostgresMigrations = {
    {{1, kMigration1Postgres},
     {2, kAlertsMigrationPostgres},
     {3, kNoticesMigrationPostgres},
     {4, kPartitionsMigrationPostgres},
     {5, kForgetAndSilencesMigrationPostgres}}};

}  // namespace nodeagent::store::detail
