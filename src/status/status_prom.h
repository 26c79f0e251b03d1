// qxgate.prom: the status in the Prometheus text exposition format (0.0.4),
// for the node exporter's textfile collector.
//
//   qxgate_info{version}                          gauge, always 1
//   qxgate_start_time_seconds                     gauge, since the epoch
//   qxgate_station_link_up{port}                  gauge, 1 up / 0 down
//   qxgate_station_last_byte_age_seconds          gauge, absent before the first byte
//   qxgate_station_read_bytes_total               counter
//   qxgate_joints_decoded_total                   counter
//   qxgate_joints_dropped_link_loss_total         counter
//   qxgate_records_unset_clock_total              counter
//   qxgate_records_stored_total{collection}       counter, one per collection
//   qxgate_outbox_records_waiting                 gauge
//   qxgate_outbox_oldest_record_age_seconds       gauge, 0 when nothing waits
//   qxgate_outbox_records_set_aside               gauge
//   qxgate_database_up                            gauge, 1 when the last cycle was
//                                                 answered; absent before the first
//   qxgate_database_last_answer_time_seconds      gauge, absent before the first answer
//   qxgate_database_last_error_time_seconds       gauge, absent before the first error
//   qxgate_clock_source{source}                   gauge, 1 for the source in force
//                                                 ("ntp", "server", "unset"), 0 else
//   qxgate_clock_set_time_seconds                 gauge, absent while unset
#pragma once

#include <string>

#include "status/status_board.h"

namespace qx {

std::string renderStatusProm(const StatusSnapshot& s);

// `v` as a label value between double quotes: \ " and line ends escaped.
std::string promLabelValue(const std::string& v);

}  // namespace qx
