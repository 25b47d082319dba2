// The statements of `pca` and the source line that each reports when it
// fails, in the order they run.
#pragma once

namespace quorvel::pca_line {

// Standardisation and the model's loadings.
constexpr int standardise = 97;
constexpr int feat_value = 98;
constexpr int feat_vec = 99;
constexpr int k = 100;
constexpr int select_vec = 102;
constexpr int numbel_variable = 113;

// Statistic matrices, control limit and accumulators.
constexpr int residual_projector = 116;
constexpr int x_spe = 117;
constexpr int ii_copy = 142;
constexpr int ii_retained = 143;
constexpr int ii_residual = 144;
constexpr int diag_fai = 145;
constexpr int d_fai = 146;
constexpr int x_fai = 147;
constexpr int limit_line = 152;
constexpr int beta_path = 153;
constexpr int fai_list = 155;
constexpr int para_state = 156;
constexpr int para_length = 157;

// The per-sample pass.
constexpr int sample_loop = 164;
constexpr int sample_row = 165;
constexpr int progress_test = 166;
constexpr int progress_print = 167;
constexpr int combined_index = 172;
constexpr int lars = 174;
constexpr int beta_end = 175;
constexpr int candidates = 182;
constexpr int branch_many = 183;
constexpr int recon_r = 184;
constexpr int recon_r_keywords = 185;
constexpr int recon_r_list_test = 186;
constexpr int recon_r_take = 187;
constexpr int branch_few = 188;
constexpr int recon_r_l = 189;
constexpr int recon_r_l_take = 190;
constexpr int flag = 191;
constexpr int beta_new = 192;
constexpr int beta_append = 193;

// Reconstruction and the result record.
constexpr int stack_beta_path = 194;
constexpr int final_data = 197;
constexpr int recon_data = 198;
constexpr int error_data = 199;
constexpr int agreement_loop = 203;
constexpr int vector1 = 204;
constexpr int vector2 = 205;
constexpr int cosine = 206;
constexpr int agreement_mean = 207;
constexpr int items_data = 208;
constexpr int items_error_r = 209;
constexpr int items_spe_state = 210;
constexpr int result = 211;

}  // namespace quorvel::pca_line
