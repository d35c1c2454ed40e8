#include "lib/netstack/tcp/loss_undo.hpp"

namespace burrow::net {

void LossUndo::on_retransmit(Seq seq, uint32_t len, uint32_t tsval, bool first_time) {
  if (state_ != State::waiting_for_retransmission || len == 0) return;
  state_ = first_time ? State::pending : State::decided;
  tsval_ = tsval;
  end_ = seq + len;
}

bool LossUndo::on_ack(Seq ack, uint32_t echo) {
  if (state_ != State::pending || !seq_ge(ack, end_)) return false;
  state_ = State::decided;
  // TSecr 0 carries no echo (RFC 7323 §3.2); timestamps compare modulo 2^32.
  return echo != 0 && seq_lt(Seq(echo), Seq(tsval_));
}

}  // namespace burrow::net
